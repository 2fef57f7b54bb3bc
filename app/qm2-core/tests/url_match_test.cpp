/*
 * Checks how remote addresses are parsed and compared. A table of inputs pins the parsed form of
 * single addresses, a second test compares addresses written in different ways, and a third covers
 * the Vorn scheme check and the mismatch text shown for a requested and a configured remote. The
 * mismatch cases build on the parsing rules, so a change in parsing can show up in both places.
 */
#include "qm2-core/url_match.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qm2::core;

TEST(ParseRemoteUrl, Examples) {
  // Hosts are lower-cased while path case is kept. Trailing slashes go first, then one lower-case
  // ".git": "a.git/" gives "a", "a.git.git" gives "a.git" and "a.GIT" stays. A GitRemote carries
  // no port; a Vorn port that is out of range or empty becomes nullopt without failing the parse.
  // The form without a scheme needs a user, so "git@x:path" parses and "x:path" does not.
  struct Case {
    const char* in;
    std::optional<ParsedRemote> out;
  } cases[] = {
      {"https://GitHost/team/game.git", GitRemote{"githost", "team/game"}},
      {"git@GitHost:team/game.git", GitRemote{"githost", "team/game"}},
      {"ssh://git@githost:2222/team/game/", GitRemote{"githost", "team/game"}},
      {"vorns://user@VornHost:8443/depot/", VornRemote{"vornhost", 8443, "depot"}},
      {"grpc://vornhost/depot", VornRemote{"vornhost", std::nullopt, "depot"}},
      {"file:///D:/repos/game.git", GitRemote{"", "D:/repos/game"}},
      {"C:\\repos\\game", std::nullopt},
      {"svn://githost/x", std::nullopt},
      {"  https://githost/a  ", GitRemote{"githost", "a"}},
      {"https://githost/Team/Game", GitRemote{"githost", "Team/Game"}},
      {"https://githost/a.GIT", GitRemote{"githost", "a.GIT"}},
      {"https://githost/.git", GitRemote{"githost", ""}},
      {"https://githost/a.git/", GitRemote{"githost", "a"}},
      {"https://githost/a.git.git", GitRemote{"githost", "a.git"}},
      {"https://githost:99999/a", GitRemote{"githost", "a"}},
      {"vorn://vornhost:99999/a", VornRemote{"vornhost", std::nullopt, "a"}},
      {"vorn://vornhost:+7000/a", VornRemote{"vornhost", 7000, "a"}},
      {"vorn://vornhost:/a", VornRemote{"vornhost", std::nullopt, "a"}},
      {"x:path", std::nullopt},
      {"git@x:path", GitRemote{"x", "path"}},
      {"file:///", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"https://user:pw@/a", std::nullopt},
      {"host:", std::nullopt},
      {"@:path", std::nullopt},
      {"no-colon-here", std::nullopt},
  };
  // EXPECT keeps the loop going after a failed row, and the streamed input tells which row it was.
  for (const Case& c : cases) EXPECT_EQ(parse_remote_url(c.in), c.out) << c.in;
}

TEST(ParseRemoteUrl, Equality) {
  EXPECT_EQ(parse_remote_url("https://githost/a"), parse_remote_url("ssh://git@githost/a.git"));
  EXPECT_EQ(parse_remote_url("vorn://vornhost/a"), parse_remote_url("grpcs://vornhost/a"));
  EXPECT_EQ(parse_remote_url("https://GITHOST/a"), parse_remote_url("https://githost/a"));
  // An explicit port counts for Vorn: 7000 differs from nullopt, with no default port filled in.
  EXPECT_NE(parse_remote_url("vorn://vornhost:7000/a"), parse_remote_url("vorn://vornhost/a"));
  EXPECT_EQ(parse_remote_url("https://githost:8443/a"), parse_remote_url("https://githost/a"));
  // Host and path agree here; the difference is that one side is a GitRemote and the other a
  // VornRemote.
  EXPECT_NE(parse_remote_url("https://vornhost/a"), parse_remote_url("vorn://vornhost/a"));
}

TEST(RemoteChecks, VornAddressesAndMismatchMessages) {
  EXPECT_TRUE(is_vorn_remote_address("  VORNS://HOST/x "));
  EXPECT_FALSE(is_vorn_remote_address("https://host/x"));
  EXPECT_FALSE(is_vorn_remote_address("vorns:/host/x"));
  EXPECT_FALSE(is_vorn_remote_address(""));

  EXPECT_EQ(remote_mismatch_message(" vorn://a/x ", "vorn://a/x"), std::nullopt);
  EXPECT_EQ(remote_mismatch_message("https://h/a.git", "git@h:a"), std::nullopt);
  EXPECT_EQ(remote_mismatch_message("vorn://a/x", std::nullopt), std::nullopt);
  EXPECT_EQ(remote_mismatch_message(std::nullopt, "vorn://a/x"), std::nullopt);
  // The message quotes the request untrimmed, hence the two spaces after "URL".
  EXPECT_EQ(remote_mismatch_message(" vorn://a/x", "vorn://b/x"),
            "URL  vorn://a/x does not match the folder's configured remote vorn://b/x");
  // A working copy's configuration names its server only: the repository's own address on
  // that server matches, another server or port does not.
  EXPECT_EQ(remote_mismatch_message("vorn://127.0.0.1:4100/team/project", "vorn://127.0.0.1:4100"),
            std::nullopt);
  EXPECT_EQ(remote_mismatch_message("vorns://Host/team/project", "vorns://host/"), std::nullopt);
  EXPECT_EQ(remote_mismatch_message("vorn://127.0.0.1:4100/team/project", "vorn://127.0.0.1:4101"),
            "URL vorn://127.0.0.1:4100/team/project does not match the folder's configured "
            "remote vorn://127.0.0.1:4101");
  EXPECT_EQ(remote_mismatch_message("vorn://a/team/project", "vorn://b"),
            "URL vorn://a/team/project does not match the folder's configured remote vorn://b");
  // Matching by server alone holds for Vorn remotes; a Git remote without a path does not cover
  // the repositories on its host.
  EXPECT_EQ(remote_mismatch_message("https://h/a", "https://h"),
            "URL https://h/a does not match the folder's configured remote https://h");
  // A requested address that names no repository is no working copy's.
  EXPECT_EQ(remote_mismatch_message("vorn://127.0.0.1:4100", "vorn://127.0.0.1:4100/team/project"),
            "URL vorn://127.0.0.1:4100 does not match the folder's configured remote "
            "vorn://127.0.0.1:4100/team/project");
  EXPECT_EQ(remote_mismatch_message("vorn://host/team/project", "vorn://host/team/other"),
            "URL vorn://host/team/project does not match the folder's configured remote "
            "vorn://host/team/other");
  // Drive paths parse to nullopt, so two unparsed addresses must not count as equal merely because
  // both results are empty.
  EXPECT_EQ(remote_mismatch_message("C:\\x", "C:\\y"),
            "URL C:\\x does not match the folder's configured remote C:\\y");
}

}  // namespace
