// A working-tree call whose cancel state is set part-way through its walk: it stops at its next
// file, returns a failure, and no file of the tree is written after it returned. Each file it
// did write is whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-io/io_seam.hpp"
#include "vorn/file_reset.hpp"
#include "vorn/library_start.hpp"
#include "vorn/revision_sync.hpp"
#include "working_copy_calls.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
namespace rt = facilities::runtime;

constexpr int kFiles = 400;

std::string name_of(int i) {
  return "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt";
}
std::string text_of(int i, int version) {
  return "file " + std::to_string(i) + " version " + std::to_string(version) + "\n";
}
void write_all(const fs::path& root, int version) {
  for (int i = 0; i < kFiles; ++i) {
    fs::create_directories((root / name_of(i)).parent_path());
    std::ofstream(root / name_of(i), std::ios::binary | std::ios::trunc) << text_of(i, version);
  }
}

struct CancelCase {
  const char* name;
  // The call that writes version 1 of every file back, given the committed revision.
  std::function<CallStatus(const std::string& revision, const CallRunOptions&)> call;
};

TEST(CallCancel, AWalkStopsAtItsNextFileAndWritesNothingAfterItReturned) {
  start_library();
  const std::vector<CancelCase> cases = {
      {"file reset",
       [](const std::string&, const CallRunOptions& options) {
         VornFileResetArgs args;
         args.paths = {"d0", "d1", "d2", "d3"};
         return file::reset(std::move(args), options);
       }},
      {"reset sync",
       [](const std::string& revision, const CallRunOptions& options) {
         VornRevisionSyncArgs args;
         args.revision = revision;
         args.reset = 1;
         return revision_sync(std::move(args), options);
       }},
  };
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir{"tree"};
    const fs::path root = dir.path();
    test::create_repository(root, "project", "5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c");
    write_all(root, 1);
    test::stage_and_commit(root, "one", {"d0", "d1", "d2", "d3"});
    const std::string revision = error_set::hash_to_text(test::current_head(root).current);
    write_all(root, 2);

    // The cancel comes as the twentieth file of the tree is put in place.
    CallRunOptions options;
    auto placed = std::make_shared<std::atomic<int>>(0);
    io::IoSeam seam;
    seam.fail_when(
        [root, placed, cancel = options.cancel](const io::IoCall& call) -> std::optional<int> {
          if (call.op == io::IoOp::Rename && io::io_path_within(call.target, root) &&
              !io::io_path_within(call.target, root / ".vorn") && ++*placed == 20)
            cancel.cancel();
          return std::nullopt;
        });
    const CallStatus status = test::in_call(
        root, true, [&] { return c.call(revision, options); },
        [&](revision::ExecutionContext& ctx) { ctx.cancel = options.cancel; });
    const int at_return = placed->load();
    EXPECT_NE(status.code, 0u) << "a cancelled walk fails the call";
    EXPECT_GE(at_return, 20);
    EXPECT_LT(at_return, kFiles) << "the walk went on to its end";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(placed->load(), at_return) << "a file was put in place after the call returned";
    int whole = 0;
    for (int i = 0; i < kFiles; ++i) {
      const std::string text = test::read_file(root / name_of(i));
      if (text == text_of(i, 1) || text == text_of(i, 2)) ++whole;
    }
    EXPECT_EQ(whole, kFiles);
  }
}

}  // namespace
}  // namespace vorn
