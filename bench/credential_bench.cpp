// The token store and the auth exchange, one run, as ratios of medians:
// - `store_token` of 100 identities beside `git credential-store store` and `git
//   credential-cache store` of the same 100 (each git operation is a process, as git runs its
//   helpers);
// - `get_user_token` of the 100, cold (the process's key and map forgotten before each, as in a
//   fresh process) and warm (from the cached map), beside `git credential-store get` and `git
//   credential-cache get`;
// - decoding the claims of one user token beside python3-jwt's decode without a signature
//   check (timeit);
// - an authz token found in the process's cache beside one obtained through an exchange at a
//   loopback TLS login service.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "facilities/process/run.hpp"
#include "facilities/text/base64.hpp"
#include "short_flag.hpp"
#include "vask_hvc/hvc_auth_api.pb.h"
#include "vorn-credential/encryption_key.hpp"
#include "vorn-credential/jwt.hpp"
#include "vorn-credential/token_store.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-transport/auth/auth_client.hpp"
#include "vorn-transport/auth/exchange.hpp"

namespace {

namespace fs = std::filesystem;
namespace cr = vorn::credential;
namespace proc = facilities::process;
namespace auth = vorn::transport::auth;

constexpr int kIdentities = 100;
constexpr std::uint64_t kFuture = 4'102'444'800;  // 2100
const std::string kAuthUrl = "https://auth.example.com";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string b64(std::string_view s) {
  return facilities::text::base64url_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
std::string jwt(const std::string& sub, const std::string& domain) {
  return b64(R"({"alg":"HS256","typ":"JWT"})") + "." +
         b64(R"({"iss":")" + domain + R"(","sub":")" + sub +
             R"(","name":"Bench User","preferred_username":"bench","exp":)" +
             std::to_string(kFuture) + R"(,"aud":[")" + domain + R"("]})") +
         ".c2lnbmF0dXJl";
}
std::string user(int i) { return "user-" + std::to_string(i); }

// One git credential helper operation: a process fed the credential description.
void git_credential(const std::vector<std::string>& helper_args, const std::string& op, int i,
                    const std::string& token, const fs::path& cwd) {
  proc::Command c("git");
  for (const auto& a : helper_args) c.arg(a);
  c.arg(op);
  c.cwd = cwd;
  std::string input = "protocol=https\nhost=auth.example.com\nusername=" + user(i) + "\n";
  if (op == "store") input += "password=" + token + "\n";
  input += "\n";
  auto r = proc::run(c, input);
  if (!r || !r->status.success() ||
      (op == "get" && r->out.find("password=") == std::string::npos)) {
    std::fprintf(stderr, "git credential %s failed: %s\n", op.c_str(),
                 r ? r->err.c_str() : r.error().message.c_str());
    std::exit(1);
  }
}

// Milliseconds of `runs` runs of `body`, each over the 100 identities.
template <class F>
std::vector<double> runs_ms(int runs, F&& body) {
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) ms.push_back(1000.0 * bench::timed([&] { body(r); }));
  return ms;
}

void row3(const char* what, int runs, const std::vector<double>& ours,
          const std::vector<double>& store, const std::vector<double>& cache) {
  const double a = median(ours), b = median(store), c = median(cache);
  std::printf(
      "%s, %d identities (%d runs): ours median %.2f ms; git credential-store median %.2f ms "
      "(ratio %.5f); git credential-cache median %.2f ms (ratio %.5f)\n",
      what, kIdentities, runs, a, b, a / b, c, a / c);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool short_run = bench::take_short_flag(argc, argv);
  const int runs = short_run ? 3 : 10;
  const fs::path root = bench::temp_work_root("credential-bench-");
  // git refuses a cache socket in a folder others can reach.
  ::chmod(root.c_str(), 0700);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("VORN_AUTH_PATH", (root / "store").c_str(), 1);
  ::setenv("VORN_AUTH_STORE", "fallback", 1);
  cr::reset_credential_state_for_tests();

  std::vector<std::string> tokens;
  for (int i = 0; i < kIdentities; ++i) tokens.push_back(jwt(user(i), "example.com"));
  const std::vector<std::string> store_helper = {"credential-store", "--file",
                                                 (root / "git-credentials").string()};
  const std::vector<std::string> cache_helper = {"credential-cache", "--timeout", "600", "--socket",
                                                 (root / "cache-socket").string()};

  // Stores: each run writes the 100 entries again over the ones before.
  const auto store_ours = runs_ms(runs, [&](int) {
    for (int i = 0; i < kIdentities; ++i)
      if (!cr::store_token({"example.com"}, kAuthUrl, user(i), tokens[i])) std::exit(2);
  });
  const auto store_git = runs_ms(runs, [&](int) {
    for (int i = 0; i < kIdentities; ++i) git_credential(store_helper, "store", i, tokens[i], root);
  });
  const auto store_cache = runs_ms(runs, [&](int) {
    for (int i = 0; i < kIdentities; ++i) git_credential(cache_helper, "store", i, tokens[i], root);
  });
  row3("store_token", runs, store_ours, store_git, store_cache);

  const auto lookup = [&](int i) {
    auto got = cr::get_user_token("studio.example.com", kAuthUrl, user(i));
    if (!got || *got != tokens[i]) std::exit(3);
  };
  const auto cold = runs_ms(runs, [&](int) {
    for (int i = 0; i < kIdentities; ++i) {
      cr::reset_credential_state_for_tests();
      lookup(i);
    }
  });
  const auto warm = runs_ms(runs, [&](int) {
    for (int i = 0; i < kIdentities; ++i) lookup(i);
  });
  const auto get_git = runs_ms(runs, [&](int) {
    for (int i = 0; i < kIdentities; ++i) git_credential(store_helper, "get", i, "", root);
  });
  const auto get_cache = runs_ms(runs, [&](int) {
    for (int i = 0; i < kIdentities; ++i) git_credential(cache_helper, "get", i, "", root);
  });
  row3("get_user_token cold", runs, cold, get_git, get_cache);
  row3("get_user_token warm", runs, warm, get_git, get_cache);
  {
    proc::Command c("git");
    for (const auto& a : cache_helper) c.arg(a);
    c.arg("exit");
    (void)proc::run(c);
  }

  // Claims of one token, per decode.
  const int decodes = short_run ? 20'000 : 200'000;
  const std::string& token = tokens[0];
  std::vector<double> decode_us;
  for (int r = 0; r < runs; ++r)
    decode_us.push_back(1e6 / decodes * bench::timed([&] {
                          for (int i = 0; i < decodes; ++i)
                            if (!cr::decode_user_claims(token)) std::exit(4);
                        }));
  const std::string py = bench::sh(
      "/usr/bin/python3 -c 'import jwt, sys, timeit; t = sys.argv[1]; n = int(sys.argv[2]); "
      "print(min(timeit.repeat(lambda: jwt.decode(t, options={\"verify_signature\": False}), "
      "number=n, repeat=5)) / n * 1e6)' '" +
          token + "' " + std::to_string(decodes / 10),
      root, "python3-jwt failed");
  const double py_us = std::stod(py);
  std::printf(
      "claims decode (%d runs of %d): ours median %.3f us; python3-jwt decode without signature "
      "check (timeit, best of 5) %.3f us; ratio %.3f\n",
      runs, decodes, median(decode_us), py_us, median(decode_us) / py_us);

  // Authz tokens: a cache hit beside an exchange at a loopback TLS login service. A supplied
  // identity token keeps the exchanged token out of the store, so every miss exchanges.
  fs::create_directories(root / "certs");
  auto certs = vorn::testing::make_test_certificates((root / "certs").string(), "localhost");
  std::ifstream ca_in(certs.ca_path);
  std::stringstream ca;
  ca << ca_in.rdbuf();
  auth::set_auth_tls_roots(ca.str());
  vorn::testing::ScriptedServer server(certs.server);
  vask_hvc::ExchangeUserTokenForMultiresourceTokenResponse reply;
  reply.mutable_token()->set_user_token(jwt("user-0", "localhost"));
  server.set_default("/vask_hvc.HvcAuthApi/ExchangeUserTokenForMultiresourceToken",
                     vorn::testing::Reply::ok(reply.SerializeAsString()));
  const std::string url = "https://localhost:" + std::to_string(server.port());
  const std::string identity_token = jwt("user-0", "localhost");
  vorn::transport::RepositoryId repo{};
  repo[0] = 0x42;
  auto authz = [&] {
    if (!auth::get_authz_token("localhost", url, "user-0", identity_token, "", repo)) std::exit(5);
  };
  const int exchanges = short_run ? 10 : 50;
  std::vector<double> miss_ms;
  for (int i = 0; i < exchanges; ++i) {
    auth::reset_exchange_state_for_tests();
    miss_ms.push_back(1000.0 * bench::timed(authz));
  }
  const int hits = short_run ? 10'000 : 100'000;
  std::vector<double> hit_us;
  for (int r = 0; r < runs; ++r)
    hit_us.push_back(1e6 / hits * bench::timed([&] {
                       for (int i = 0; i < hits; ++i) authz();
                     }));
  const double hit_ms = median(hit_us) / 1000.0;
  std::printf(
      "authz token: ours cache hit median %.3f us (%d runs of %d); loopback TLS exchange median "
      "%.3f ms (%d exchanges); ratio %.6f\n",
      median(hit_us), runs, hits, median(miss_ms), exchanges, hit_ms / median(miss_ms));

  auth::set_auth_tls_roots("");
  fs::remove_all(root);
  return 0;
}
