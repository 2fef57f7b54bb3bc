// The get-file call on an open storage whose immutable store is real (in memory): contents
// and ranges written to files, item events, the call's status from its items.
#include "vorn/storage_get_file.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "storage_fakes/fake_storage_service.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vorn_log_capture.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-grpc-server/scripted_server.hpp"
#include "vorn-revision/execution_context.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-revision/store_selection.hpp"
#include "vorn-storage/read.hpp"
#include "vorn-transport/connection.hpp"
#include "vorn-transport/environment_client.hpp"
#include "vorn-transport/remote_address.hpp"
#include "vorn/environment/v1/environment.pb.h"
#include "vorn/event/codec.hpp"
#include "vorn/event/storage_rows.hpp"

namespace vorn {
namespace {

namespace rev = vorn::revision;
namespace es = vorn::error_set;
using testing_support::TempDir;

// Binary mode keeps the bytes as they are for an exact comparison. A file that can't be opened
// reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a registered handle and a `Repository` over the same two in-memory stores.
// Content written through `repository_` is therefore found by the call, which knows only the
// handle's id.
class StorageGetFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto stores = rev::create_in_memory_stores();
    ASSERT_TRUE(stores);
    handle_ = std::make_shared<StorageHandle>();
    handle_->immutable_store = stores->first;
    handle_->mutable_store = stores->second;
    id_ = register_storage_handle(handle_);
    repository_.immutable_store = stores->first;
    repository_.mutable_store = stores->second;
    // Items carry this id as their partition. It has to be non-zero, since an item with a zero
    // partition is refused.
    repository_.repository_id.fill(0x44);
    // 7919 % 23 is 7, so the letters step by seven: a, h, o, v, then 28 % 23 = 5 gives f. The
    // pattern repeats after 23 bytes, so a range that starts a few bytes off doesn't compare
    // equal.
    for (std::size_t i = 0; i < 300000; ++i) big_ += static_cast<char>('a' + (i * 7919) % 23);
    small_address_ = store("small content");
    big_address_ = store(big_);
  }
  // The table of handles outlives the fixture, so the entry is taken out here.
  void TearDown() override { close_storage_handle(id_); }

  // Writes content under the fixture's repository id and returns its address. A failure is
  // recorded without stopping the test, and the zero address is returned.
  es::Address store(const std::string& content) {
    auto written = rev::write_immutable_content(
        repository_, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}, 0);
    EXPECT_TRUE(written) << written.error().to_string();
    return written ? *written : es::Address{};
  }
  // A length of 0 asks for the rest of the content from `offset`. An empty name stays an empty
  // path; joined to the folder it would name the folder itself.
  VornStorageGetFileItem item(std::uint64_t id, const es::Address& address, std::string name,
                              std::uint64_t offset = 0, std::uint64_t length = 0) {
    VornStorageGetFileItem i;
    i.id = id;
    i.partition = repository_.repository_id;
    i.address = address;
    i.path = name.empty() ? std::string() : (dir_.path() / name).string();
    i.offset = offset;
    i.length = length;
    return i;
  }
  // The call's status, the item events by id, and the names of the events in the order they came.
  struct Outcome {
    CallStatus status;
    std::map<std::uint64_t, nlohmann::json> items;  // by id
    std::vector<std::string> names;
  };
  // Makes the call under a context of its own and gathers what it emits. The lambda shares
  // ownership of the outcome and its mutex, so both last as long as the context's emit does, and
  // the lock lets items report from more than one thread.
  Outcome run(VornStorageGetFileArgs args, bool local = false, bool remote = false) {
    auto ctx = std::make_shared<rev::ExecutionContext>();
    ctx->session_key = "get-file";
    ctx->globals.max_connections = 1;
    ctx->globals.local = local;
    ctx->globals.remote = remote;
    auto out = std::make_shared<Outcome>();
    auto mu = std::make_shared<std::mutex>();
    ctx->emit = [out, mu](std::string_view name, std::string_view payload) {
      std::lock_guard lock(*mu);
      out->names.emplace_back(name);
      if (name == "storageGetItemComplete") {
        // The record's own row reads it; the status is kept as its number for the checks.
        auto record = event::decode_record<base::VornStorageGetItemCompleteEventData>(payload);
        if (!record) {
          ADD_FAILURE() << payload << ": " << record.error().message;
          // The id stays out of `items`, so the callers' size checks fail as well.
          return;
        }
        auto j = nlohmann::json::parse(payload);
        j["errorCode"] = record->error_code;
        // A second event for an id would replace the first: the map's size counts distinct ids,
        // not events.
        out->items[record->id] = j;
      }
    };
    out->status =
        rev::with_execution_context(ctx, [&] { return storage_get_file(std::move(args)); });
    // The copy is made under the same lock as the writes in emit.
    std::lock_guard lock(*mu);
    return *out;
  }

  TempDir dir_;
  std::shared_ptr<StorageHandle> handle_;
  std::uint64_t id_ = 0;
  rev::Repository repository_;
  std::string big_;
  es::Address small_address_, big_address_;
};

// Thirteen items go through one call, nine that succeed and four that don't. One item's failure
// must not keep the others from being written, and a refused item must leave an existing target as
// it was.
TEST_F(StorageGetFile, EveryItemWritesItsRangeOrReportsWhyNot) {
  es::Address missing = small_address_;
  // Flipping the first byte's bits gives a well-formed address under which nothing was stored.
  missing.hash.bytes[0] ^= 0xff;
  es::Address empty;  // the empty content
  {
    // The streams close at the end of this block, so their text is in the files before the call
    // looks at them.
    std::ofstream old(dir_.path() / "empty.bin");
    old << "old content";
    std::ofstream past(dir_.path() / "past.txt");
    past << "kept";
    std::ofstream victim(dir_.path() / "victim.txt");
    victim << "not to be cut";
  }
  // A link planted at a target is replaced, never written through.
  std::filesystem::create_symlink(dir_.path() / "victim.txt", dir_.path() / "link.bin");
  struct Case {
    VornStorageGetFileItem item;
    // The item's expected error code: 0 when written, 1 for a refused argument, 2 for content that
    // isn't found.
    std::uint32_t status;
    std::optional<std::string> file;  // the file's content afterwards
  };
  // "small content" has 13 bytes. Offset 6 with length 3 gives "con", while offset 14 lies past
  // the end, so item 7 is refused and "kept" stays. Item 4 asks for 20 bytes from 299990 of 300000
  // and gets the 10 that are there. The empty content takes offset 4 without an error and empties
  // its target.
  const std::vector<Case> cases = {
      {item(1, small_address_, "small.txt"), 0, "small content"},
      {item(2, big_address_, "big.bin"), 0, big_},
      {item(3, big_address_, "tail.bin", 10), 0, big_.substr(10)},
      {item(4, big_address_, "middle.bin", 299990, 20), 0, big_.substr(299990)},
      {item(5, small_address_, "five.txt", 6, 3), 0, "con"},
      {item(6, empty, "empty.bin", 4, 4), 0, ""},
      {item(7, small_address_, "past.txt", 14), 1, "kept"},
      {item(13, empty, "link.bin"), 0, ""},
      {item(8, small_address_, ""), 1, std::nullopt},
      {item(9, missing, "missing.txt"), 2, std::nullopt},
      // Names as long as a folder allows still get a temporary beside them.
      {item(11, small_address_, std::string(251, 's') + ".txt"), 0, "small content"},
      {item(12, big_address_, std::string(251, 'b') + ".bin"), 0, big_},
  };
  VornStorageGetFileArgs args;
  args.handle = id_;
  for (const auto& c : cases) args.items.push_back(c.item);
  // Added outside the table because its partition is cleared afterwards. With the table's twelve
  // it makes the 13 of the message.
  args.items.push_back(item(10, small_address_, "zero.txt"));
  args.items.back().partition = {};
  auto out = run(args);
  // Items 7, 8 and 10 fail with 1 and item 9 with 2, hence 4/13. With such a mix the call's own
  // code is 1.
  EXPECT_EQ(out.status.code, 1u);
  EXPECT_EQ(out.status.message, "invalid arguments: 4/13 get_file items failed");
  ASSERT_EQ(out.items.size(), 13u);
  ASSERT_FALSE(out.names.empty());
  EXPECT_EQ(out.names.back(), "complete");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.id);
    const auto& event = out.items.at(c.item.id);
    EXPECT_EQ(event["errorCode"], c.status);
    // A failed item reports the default address, not the one it was asked for.
    EXPECT_EQ(event["address"],
              es::address_to_text(c.status == 0 ? c.item.address : es::Address{}));
    if (c.file) {
      EXPECT_EQ(read_file(c.item.path), *c.file);
    }
  }
  EXPECT_TRUE(testing_support::leftover_temporaries(dir_.path()).empty()) << "no scratch file left";
  EXPECT_EQ(out.items.at(10)["errorCode"], 1);
  EXPECT_EQ(read_file(dir_.path() / "victim.txt"), "not to be cut");
  EXPECT_FALSE(std::filesystem::is_symlink(dir_.path() / "link.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "zero.txt"));
}

// The call's status is checked where no single item decides it alone: an empty list succeeds even
// with contradicting flags, and content that is merely missing gives the largest 32-bit code
// instead of 1. The two refusals end the call before an item is reported.
TEST_F(StorageGetFile, TheCallsStatusFromItsItemsAndItsChecks) {
  es::Address missing = small_address_;
  missing.hash.bytes[0] ^= 0xff;
  struct Case {
    const char* name;
    std::uint64_t handle;  // 0: the test's
    std::vector<VornStorageGetFileItem> items;
    bool local, remote;
    std::uint32_t code;
    std::string message;
    bool framed;  // "Executing command: " logged
  } cases[] = {
      {"no items", 0, {}, true, true, 0, "", true},
      {"only missing content",
       0,
       {item(1, missing, "m.txt")},
       false,
       false,
       4294967295u,
       "1/1 get_file items failed",
       true},
      {"contradicting flags",
       0,
       {item(1, small_address_, "s.txt")},
       true,
       true,
       1,
       "invalid arguments: per-call `globals.local=1` with `globals.remote=1` is not allowed; "
       "the call cannot be both local-only and remote-only",
       true},
      {"unknown handle",
       999999,
       {item(1, small_address_, "s.txt")},
       false,
       false,
       1,
       "invalid arguments: storage handle is unknown or has been closed",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs;
    VornStorageGetFileArgs args;
    // The table can name an unknown handle outright; 0 stands for the fixture's, whose id is known
    // only at run time.
    args.handle = c.handle ? c.handle : id_;
    args.items = c.items;
    auto out = run(args, c.local, c.remote);
    EXPECT_EQ(out.status.code, c.code);
    EXPECT_EQ(out.status.message.value_or(""), c.message);
    // A failure carries one trace entry, a success none.
    EXPECT_EQ(out.status.trace.size(), c.code ? 1u : 0u);
    EXPECT_EQ(out.names.back(), "complete");
    // Only the missing content gets as far as an item event.
    EXPECT_EQ(out.items.size(), c.code == 4294967295u ? 1u : 0u);
    EXPECT_EQ(logs.count_prefix("Executing command: vorn::storage::get_file::get_file"),
              c.framed ? 1u : 0u);
  }
  // The text leaves out each item's partition and address.
  EXPECT_EQ(debug_arguments(VornStorageGetFileArgs{7, {item(3, small_address_, "", 1, 2)}}),
            "VornStorageGetFileArgs { handle: 7, items: [VornStorageGetFileItem { id: 3, path: "
            "\"\", offset: 1, length: 2 }] }");
}

// The storage service behind a real connect to the scripted environment server.
class ServiceFactory final : public vorn::transport::ServiceFactory {
 public:
  // Hands out the same fake whatever the request says, so the test can fill it beforehand and
  // count its calls afterwards.
  std::expected<std::shared_ptr<storage::StorageEndpoint>, vorn::transport::TransportError>
  storage_service(const vorn::transport::ServiceRequest&) override {
    return service;
  }
  std::shared_ptr<storage_fakes::FakeStorageService> service =
      std::make_shared<storage_fakes::FakeStorageService>();
};

// The handle's remote URL leads to a scripted environment server, and the protocol registered for
// its scheme supplies the fake storage service. The content is put only there, then asked for four
// times under different flags.
TEST_F(StorageGetFile, ContentOnlyTheRemoteHoldsComesThroughTheCallsSession) {
  namespace vt = vorn::transport;
  vorn::testing::ScriptedServer server;
  vorn::environment::v1::EnvironmentGetResponse environment;
  // Calling the mutable accessors makes the environment and its endpoint present in the reply,
  // though their fields stay at the defaults.
  environment.mutable_environment()->mutable_endpoint();
  server.set_default(std::string(vt::kEnvironmentGetMethod),
                     vorn::testing::Reply::ok(environment.SerializeAsString()));
  auto factory = std::make_shared<ServiceFactory>();
  // Connections registered earlier in this process are taken out first, so that the call has to
  // make its own through the factory below.
  vt::take_registered_connections();
  // The name must equal the scheme of the URL below, as that is how the URL finds this factory.
  vt::register_protocol("qmgetfile", factory);
  handle_->remote = std::make_shared<RemoteStorage>();
  handle_->remote->remote_url = "qmgetfile://127.0.0.1:" + std::to_string(server.port());

  // The content lives in another store; the remote gets its stored fragment as it is.
  auto origin_stores = rev::create_in_memory_stores();
  ASSERT_TRUE(origin_stores);
  rev::Repository origin;
  origin.immutable_store = origin_stores->first;
  origin.mutable_store = origin_stores->second;
  // The same repository id as the fixture's: the items ask for that partition, and the fake is
  // filled under it.
  origin.repository_id = repository_.repository_id;
  const std::string content = "only on the server";
  auto address = rev::write_immutable_content(
      origin, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}, 0);
  ASSERT_TRUE(address);
  storage::ReadContext raw;
  // The payload is taken as stored, not unpacked, so that it still fits the header inserted along
  // with it.
  raw.decompress = false;
  raw.use_remote = false;
  raw.local = origin.immutable_store;
  raw.partition = origin.partition();
  auto fragment = storage::read_fragment(raw, *address);
  ASSERT_TRUE(fragment) << fragment.error().to_string();
  factory->service->insert(origin.partition(), *address, fragment->header, fragment->payload);

  // The remote's fragment is kept in the local store once read: later reads stay local.
  struct Case {
    const char* name;
    bool local, remote;
    std::uint32_t status;
  } cases[] = {
      {"local only: not here", true, false, 2},
      {"remote only", false, true, 0},
      {"either: the kept copy", false, false, 0},
      {"local only: the kept copy", true, false, 0},
  };
  // A file name for each run, so that a file written by an earlier case can't pass for this one's.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VornStorageGetFileArgs args;
    args.handle = id_;
    args.items.push_back(item(1, *address, "remote" + std::to_string(n++) + ".txt"));
    auto out = run(args, c.local, c.remote);
    ASSERT_EQ(out.items.size(), 1u);
    EXPECT_EQ(out.items.at(1)["errorCode"], c.status);
    if (c.status == 0) {
      EXPECT_EQ(read_file(args.items[0].path), content);
    }
  }
  EXPECT_GE(factory->service->calls(storage_fakes::FakeStorageService::Op::SessionStart), 1u);
  // One Get for four runs: the reads after the fetch were answered by the kept copy.
  EXPECT_EQ(factory->service->calls(storage_fakes::FakeStorageService::Op::Get), 1u);
  // Takes out the connection made to this test's server, so that later tests don't come upon it.
  vt::take_registered_connections();
}

}  // namespace
}  // namespace vorn
