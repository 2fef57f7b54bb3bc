/*
 * Checks the merge base search from three sides: against git on random histories, against small
 * hand-built histories with a known answer, and through the walks that the search is built from.
 * Revisions are bare records linked by hash through a first parent and a merged parent, so a test
 * shapes a history by the order in which it writes them. The expected base is the shared revision
 * with the highest number, which may lie off the first-parent lines. Tests that read the log clear
 * it or count records, because a log line is often the only sign of which path was taken.
 */
#include "vorn-revision/branch/merge/common_ancestor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "access_support.hpp"
#include "branch_support.hpp"
#include "log_records.hpp"
#include "own_global_path.hpp"
#include "testing/temp_dir.hpp"
#include "vorn-error-set/address_text.hpp"
#include "vorn-revision/find/ancestor_walk.hpp"
#include "vorn-revision/immutable/record_io.hpp"
#include "vorn-storage/hash.hpp"

namespace vorn::revision {
namespace {

namespace es = error_set;
namespace fs = std::filesystem;
using test::id_of;

// Reads in binary mode up to the end of the stream. A file that cannot be opened gives an empty
// string, so a caller sees missing output as no lines.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A history of bare revision records in a repository: each record names its number, its
// first parent and its merged parent; `salt` keeps records of equal fields apart.
class History {
 public:
  explicit History(std::shared_ptr<Repository> repository) : repository_(std::move(repository)) {}

  // Returns the content hash of the record, which is how later records name it as a parent. With
  // `store` false the hash is computed but nothing is written, which gives tests a parent that is
  // named and cannot be read.
  es::Hash add(std::uint64_t number, const es::Hash& parent = {}, const es::Hash& merged = {},
               bool store = true) {
    StateData d;
    store_u32(&d.bytes[StateData::kMagicAt], StateData::kMagic);
    store_u32(&d.bytes[StateData::kVersionAt], StateData::kVersion);
    d.set_revision_number(number);
    d.set_hash_at(StateData::kParentAt, parent);
    d.set_hash_at(StateData::kOtherParentAt, merged);
    // The salt goes into the hashed bytes, so two records with the same number and parents still
    // get different hashes. Without it, two calls of `add(2, root)` would give one revision
    // instead of two rivals.
    store_u64(&d.bytes[300], ++salt_);
    const es::Hash signature = storage::content_hash(d.bytes);
    if (store) {
      auto written = write_immutable_content(*repository_, d.bytes, 0x101);
      EXPECT_TRUE(written && written->hash == signature);
    }
    return signature;
  }
  // `n` revisions numbered from `first` up, each on the one before; the newest first.
  std::vector<es::Hash> chain(std::size_t n, std::uint64_t first, es::Hash parent = {}) {
    std::vector<es::Hash> out;
    // `parent` is reassigned inside the call, so each round builds on the revision just added,
    // while inserting at the front keeps the newest first.
    for (std::size_t k = 0; k < n; ++k) out.insert(out.begin(), parent = add(first + k, parent));
    return out;
  }
  // A branch record whose stack is `stack`.
  void branch(const RepositoryId& id, const std::vector<BranchParent>& stack) {
    MetadataBytes m;
    ASSERT_TRUE(populate_branch_metadata(m, id, "b" + std::to_string(id[0]), "", "ann", 1, stack));
    ASSERT_TRUE(serialize_branch_metadata(*repository_, id, m));
  }
  SharedRepository shared() const { return repository_; }

 private:
  std::shared_ptr<Repository> repository_;
  std::uint64_t salt_ = 0;
};

// Random histories: five branches, each made from one before it (so their stacks chain
// back to the first), revisions on a random branch, forty merges of another branch's head,
// some of them crossed (two branches merging each other's previous heads). The same history
// goes into a repository made on disk and into git; for random pairs of revisions the base
// must be the newest of the revisions `git merge-base --all` names.
TEST(MergeBase, RandomHistoriesMatchGitMergeBase) {
  test::OwnGlobalPath global;
  testing_support::TempDir dir;
  auto repository = test::make_disk_repository(dir.path() / "work");
  ASSERT_TRUE(repository);

  for (std::uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    struct Rev {
      std::size_t branch;
      std::size_t parent;  // 0: none (revision numbers start at 1)
      std::size_t merged;
      es::Hash signature;
    };
    // Element 0 is a placeholder that keeps index and revision number equal and leaves 0 free to
    // mean "none" in `parent`, `merged` and `heads`.
    std::vector<Rev> revs(1);  // revs[k] is revision number k
    std::vector<std::size_t> heads;
    std::vector<RepositoryId> branch_ids;
    std::vector<std::vector<BranchParent>> stacks;
    // Adds one revision on the head of `branch` and moves that head. The number is taken before
    // the push, so it is also the index of the new element.
    auto commit = [&](std::size_t branch, std::size_t merged) {
      Rev r{branch, heads[branch], merged, {}};
      const std::uint64_t number = revs.size();
      const es::Hash parent = r.parent ? revs[r.parent].signature : es::Hash{};
      const es::Hash other = merged ? revs[merged].signature : es::Hash{};
      r.signature = test::write_state(*repository, {}, number, parent, other);
      revs.push_back(r);
      heads[branch] = number;
    };
    // Makes a branch at the current head of `from`. Its stack lists the nearest branch point first
    // and then the whole stack of `from`, so it leads back to branch 0. A `from` equal to the
    // number of branches means no origin, which is how `new_branch(0)` makes the first one.
    auto new_branch = [&](std::size_t from) {
      // Each seed has its own range of ids (0x10 to 0x14 for seed 1, 0x20 to 0x24 for seed 2),
      // since all three histories share one repository.
      RepositoryId id = id_of(static_cast<std::uint8_t>(0x10 * seed + branch_ids.size()));
      std::vector<BranchParent> stack;
      if (from != heads.size()) {
        stack.push_back({branch_ids[from], revs[heads[from]].signature});
        for (const auto& e : stacks[from]) stack.push_back(e);
      }
      branch_ids.push_back(id);
      stacks.push_back(stack);
      heads.push_back(from != heads.size() ? heads[from] : 0);
      MetadataBytes m;
      ASSERT_TRUE(populate_branch_metadata(m, id, "b", "", "ann", 1, stack));
      ASSERT_TRUE(serialize_branch_metadata(*repository, id, m));
    };
    new_branch(0);
    commit(0, 0);
    std::size_t merges = 0;
    // A round adds one revision, or two for a crossed merge, so the loop ends with 300 or 301
    // revisions.
    while (revs.size() <= 300) {
      const std::size_t n = revs.size();
      // The revision committed right after the new branch moves `n` off the multiple of 40.
      // Without it the next round would see the same `n` and make another branch at the same
      // point.
      if (branch_ids.size() < 5 && n % 40 == 0) {
        new_branch(std::uniform_int_distribution<std::size_t>(0, branch_ids.size() - 1)(rng));
        commit(branch_ids.size() - 1, 0);
        continue;
      }
      const std::size_t b =
          std::uniform_int_distribution<std::size_t>(0, branch_ids.size() - 1)(rng);
      const std::size_t o =
          std::uniform_int_distribution<std::size_t>(0, branch_ids.size() - 1)(rng);
      // The draw comes last and is skipped when an earlier test fails, so reordering these
      // conditions changes the random sequence and with it every later step of the seed's history.
      const bool merge = merges < 40 && o != b && heads[o] != heads[b] && n > 20 && rng() % 5 == 0;
      if (!merge) {
        commit(b, 0);
        continue;
      }
      ++merges;
      // `merges` already counts the first merge here, so the test leaves room for the second: at
      // 39 a crossed pair brings the total to exactly 40, and at 40 only a plain merge is made.
      if (rng() % 3 == 0 && merges < 40) {
        // Crossed: each of the two merges the other's head as it was before.
        const std::size_t head_b = heads[b], head_o = heads[o];
        commit(b, head_o);
        // Takes the saved head, because the commit before this one has moved `heads[b]`. Merging
        // the moved head would put one merge on top of the other, and the pair would no longer
        // have two equally good bases.
        commit(o, head_b);
        ++merges;
      } else {
        commit(b, heads[o]);
      }
    }
    EXPECT_GE(merges, 30u) << seed;

    // The same history in git.
    const fs::path git = dir.path() / ("git" + std::to_string(seed));
    fs::create_directories(git);
    std::string stream;
    // Writes one fast-import commit per revision, with the revision number as mark, commit time
    // and message. `data` needs the byte length of the message, so revision 120 gives "data 3"
    // followed by "120". Parents come before children, so each mark is defined before it is used.
    for (std::size_t k = 1; k < revs.size(); ++k) {
      stream += "commit refs/heads/b" + std::to_string(revs[k].branch) +
                "\nmark :" + std::to_string(k) + "\ncommitter T <t@example.com> " +
                std::to_string(k) + " +0000\ndata " + std::to_string(std::to_string(k).size()) +
                "\n" + std::to_string(k) + "\n";
      if (revs[k].parent) stream += "from :" + std::to_string(revs[k].parent) + "\n";
      if (revs[k].merged) stream += "merge :" + std::to_string(revs[k].merged) + "\n";
      stream += "\n";
    }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the shell command reads it.
    std::ofstream(git / "stream", std::ios::binary) << stream;
    // A private HOME and no system configuration keep the settings of the machine out of the git
    // runs.
    const std::string env = "HOME='" + git.string() + "' GIT_CONFIG_NOSYSTEM=1 ";
    const std::string import = "cd '" + git.string() + "' && " + env +
                               "git init -q repo && cd repo && " + env +
                               "git fast-import --quiet --export-marks=../marks < ../stream";
    ASSERT_EQ(std::system(import.c_str()), 0) << import;
    std::map<std::string, std::size_t> number_of;
    std::vector<std::string> sha(revs.size());
    {
      std::istringstream marks(read_file(git / "marks"));
      std::string mark, commit_sha;
      while (marks >> mark >> commit_sha) {
        // A line of the marks file is ":12" followed by the commit id, so dropping the first
        // character leaves the revision number.
        const std::size_t k = std::stoul(mark.substr(1));
        sha[k] = commit_sha;
        number_of[commit_sha] = k;
      }
    }
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::string pair_lines;
    for (int i = 0; i < 120; ++i) {
      const std::size_t s = std::uniform_int_distribution<std::size_t>(1, revs.size() - 1)(rng);
      std::size_t t = std::uniform_int_distribution<std::size_t>(1, revs.size() - 1)(rng);
      // Every fourth pair takes as target the newest other revision on the branch of `s`. If `s`
      // is alone on its branch, the random target stays.
      if (i % 4 == 0) {  // same branch now and then
        for (std::size_t k = revs.size() - 1; k > 0; --k) {
          if (revs[k].branch == revs[s].branch && k != s) {
            t = k;
            break;
          }
        }
      }
      pairs.emplace_back(s, t);
      pair_lines += sha[s] + " " + sha[t] + "\n";
    }
    std::ofstream(git / "pairs") << pair_lines;
    // Git prints one base per line. Joining them with spaces and ending with `echo` gives one line
    // per pair, in the order of `pairs`, which the loop below relies on.
    const std::string query =
        "cd '" + git.string() + "/repo' && while read a b; do " + env +
        "git -c core.commitGraph=false merge-base --all $a $b | tr '\\n' ' '; "
        "echo; done < ../pairs > ../bases";
    ASSERT_EQ(std::system(query.c_str()), 0) << query;
    std::istringstream bases(read_file(git / "bases"));
    std::string line;
    std::size_t several = 0, beside_parent_lines = 0;
    for (const auto& [s, t] : pairs) {
      ASSERT_TRUE(std::getline(bases, line));
      std::istringstream words(line);
      std::string word;
      std::size_t newest = 0;
      std::set<std::size_t> all;
      while (words >> word) {
        all.insert(number_of.at(word));
        newest = std::max(newest, number_of.at(word));
      }
      // All branches grow from revision 1, so each pair has a base. A zero here means git printed
      // none, and the comparison below would be against the placeholder.
      ASSERT_GT(newest, 0u) << line;
      several += all.size() > 1;
      auto found = find_common_ancestor(repository, branch_ids[revs[s].branch], revs[s].signature,
                                        branch_ids[revs[t].branch], revs[t].signature);
      ASSERT_TRUE(found.has_value()) << found.error().to_string();
      EXPECT_EQ(*found, revs[newest].signature)
          << "seed " << seed << " pair " << s << " (branch " << revs[s].branch << ") and " << t
          << " (branch " << revs[t].branch << "), git: " << line;
      // Follows first parents only. The count shows how many pairs have a base that such a walk
      // misses, and so need the walk through merges.
      const auto met = walk_lines_until_meet(repository, revs[s].signature, revs[t].signature);
      beside_parent_lines += met != revs[newest].signature;
    }
    // The histories are of the kind the walk through merges is there for.
    EXPECT_GT(several, 0u) << seed;
    EXPECT_GT(beside_parent_lines, 10u) << seed;
  }
}

// The cases of the search and of its line walks, each with the record it must log.
TEST(MergeBase, EdgeCasesAndTheirLogLines) {
  test::LogRecords logs;
  const RepositoryId main = id_of(1), side = id_of(2), other = id_of(3), lone = id_of(4);
  // A found base goes with an empty error text, and a failed search has no base and its full
  // message.
  struct Outcome {
    std::optional<es::Hash> base;
    std::string error;
  };
  // `run` builds the history and returns both outcomes, since the wanted hashes exist only once
  // the records have been made.
  struct Case {
    const char* name;
    std::function<std::pair<Outcome, Outcome>(History&)> run;  // got, wanted
    const char* log;                                           // must appear
    const char* absent;                                        // must not appear
  };
  auto search = [](History& h, const RepositoryId& sb, const es::Hash& s, const RepositoryId& tb,
                   const es::Hash& t) {
    auto r = find_common_ancestor(h.shared(), sb, s, tb, t);
    return r ? Outcome{*r, ""} : Outcome{std::nullopt, r.error().to_string()};
  };
  const std::vector<Case> cases = {
      {"same branch: a crossed merge gives a newer base than where the lines meet",
       [&](History& h) {
         const es::Hash r1 = h.add(1), a = h.add(2, r1), b = h.add(3, r1);
         const es::Hash a2 = h.add(4, a, b), b2 = h.add(5, b, a);
         return std::pair{search(h, main, a2, main, b2), Outcome{b, ""}};
       },
       " -> 3 found as common ancestor", nullptr},
      {"same branch without metadata and unrelated lines: no base",
       [&](History& h) {
         // Both lines end at their roots after three revisions, far below the depth limit, so the
         // log must report no ancestor and must not report a depth stop.
         const auto x = h.chain(3, 1), y = h.chain(3, 10);
         return std::pair{search(h, lone, x[0], lone, y[0]),
                          Outcome{std::nullopt, "Branch history is divergent"}};
       },
       "Found no common ancestor between branch 04040404", "Reached maximum history depth"},
      {"the target branch in the source stack: its branch point and the target revision",
       [&](History& h) {
         const auto m = h.chain(4, 1);  // m[0] is number 4
         // The side branch leaves main at number 2 and main goes on to 4. The target is newer than
         // the branch point, so the answer is the branch point and not the target revision.
         const auto s = h.chain(2, 5, m[2]);
         h.branch(side, {{main, m[2]}});
         h.branch(main, {});
         return std::pair{search(h, side, s[0], main, m[0]), Outcome{m[2], ""}};
       },
       "is on the line from", nullptr},
      {"both branch points at one revision: taken without a line walk",
       [&](History& h) {
         // Both stacks name number 2 of main. "back to " is part of the line walk messages, so its
         // absence shows that no such walk was logged.
         const auto m = h.chain(3, 1);
         const auto s = h.chain(2, 10, m[1]);
         const auto o = h.chain(2, 20, m[1]);
         h.branch(side, {{main, m[1]}});
         h.branch(other, {{main, m[1]}});
         return std::pair{search(h, side, s[0], other, o[0]), Outcome{m[1], ""}};
       },
       "in the branch stacks, both sides at branch point", "back to "},
      {"branch points of one number: the lines-meet walk at once",
       [&](History& h) {
         const es::Hash root = h.add(1);
         // Two different revisions both numbered 2. Neither can be an ancestor of the other, so
         // the base has to be looked for below them, at the root.
         const es::Hash p = h.add(2, root), q = h.add(2, root);
         const auto s = h.chain(1, 10, p);
         const auto o = h.chain(1, 20, q);
         h.branch(side, {{main, p}});
         h.branch(other, {{main, q}});
         return std::pair{search(h, side, s[0], other, o[0]), Outcome{root, ""}};
       },
       "Branch point lines meet at ", "back to "},
      {"two branches with empty stacks",
       [&](History& h) {
         // Neither branch has a metadata record, and the two revisions are unrelated roots.
         const auto s = h.chain(1, 1);
         const auto o = h.chain(1, 2);
         return std::pair{
             search(h, side, s[0], other, o[0]),
             Outcome{std::nullopt,
                     "source branch 02020202020202020202020202020202 and target branch "
                     "03030303030303030303030303030303 have no common branch in their "
                     "branch stacks"}};
       },
       "No local source branch metadata available and have no remote", nullptr},
      {"a walk that fails beside a found base keeps the base",
       [&](History& h) {
         const auto line = h.chain(3, 1);
         // This revision is named as a merged parent but never written, so the walk from `t` fails
         // on it while number 3 can still be reached from both sides through first parents.
         const es::Hash missing = h.add(4, line[0], {}, false);
         const es::Hash t = h.add(5, line[0], missing);
         const es::Hash s = h.add(6, line[0]);
         return std::pair{search(h, main, s, main, t), Outcome{line[0], ""}};
       },
       "found as common ancestor, but part of the history could not be read", nullptr},
  };
  for (const auto& c : cases) {
    logs.clear();
    // Each case gets an empty repository, so branch records and revisions of one case cannot
    // affect the next.
    History h(test::memory_repository());
    auto [got, wanted] = c.run(h);
    EXPECT_EQ(got.base, wanted.base) << c.name;
    EXPECT_EQ(got.error, wanted.error) << c.name;
    EXPECT_FALSE(logs.with(c.log).empty()) << c.name << ": no record \"" << c.log << "\"";
    if (c.absent) {
      EXPECT_TRUE(logs.with(c.absent).empty()) << c.name << ": \"" << c.absent << "\"";
    }
  }
}

TEST(MergeBase, HistoryLineWalks) {
  test::LogRecords logs;
  History h(test::memory_repository());
  // Element i is number 30 - i, so `b` below branches off at number 20. In `deep`, element i is
  // number 10619 - i.
  const auto shared_line = h.chain(30, 1);
  const auto a = h.chain(5, 100, shared_line[0]);  // on top of number 30
  const auto b = h.chain(5, 200, shared_line[10]);
  const auto long_a = h.chain(600, 1000);
  const auto long_b = h.chain(600, 5000);
  const auto deep = h.chain(620, 10000);

  // The second start lies on the line of the first, so the meeting point is that start itself.
  EXPECT_EQ(walk_lines_until_meet(h.shared(), a[0], shared_line[3]), shared_line[3]);
  EXPECT_EQ(walk_lines_until_meet(h.shared(), a[0], b[0]), shared_line[10]);

  logs.clear();
  EXPECT_EQ(walk_lines_until_meet(h.shared(), a[0], h.chain(4, 50)[0]), std::nullopt);
  EXPECT_TRUE(logs.with("Reached maximum history depth").empty());

  logs.clear();
  // Each line has 600 revisions, so both are cut off at 500 before their roots. The result is the
  // same as for unrelated lines, and only the log record tells the two apart.
  EXPECT_EQ(walk_lines_until_meet(h.shared(), long_a[0], long_b[0]), std::nullopt);
  EXPECT_EQ(
      logs.with("Reached maximum history depth of 500 following " + es::hash_to_text(long_a[0]) +
                " and " + es::hash_to_text(long_b[0]) + " back to a shared revision")
          .size(),
      1u);

  logs.clear();
  // The wanted revision is 610 steps back, beyond the limit of 500. The next call asks for one 450
  // steps back, which is within it.
  EXPECT_EQ(walk_line_to_revision(h.shared(), deep[0], 10619, deep[610], 10009),
            LineWalk::DepthReached);
  EXPECT_EQ(logs.with("Reached maximum history depth of 500 following " +
                      es::hash_to_text(deep[0]) + " back to " + es::hash_to_text(deep[610]))
                .size(),
            1u);
  EXPECT_EQ(walk_line_to_revision(h.shared(), deep[0], 10619, deep[450], 10169), LineWalk::OnLine);
  EXPECT_FALSE(logs.with("is on the line from " + es::hash_to_text(deep[0])).empty());

  logs.clear();
  // First a wanted number above the start, 204 against 104, which no ancestor can have. Then a
  // different revision numbered 102: the line has its own 102, so the walk passes that number
  // without a match.
  EXPECT_EQ(walk_line_to_revision(h.shared(), a[0], 104, b[0], 204), LineWalk::NotOnLine);
  EXPECT_EQ(walk_line_to_revision(h.shared(), a[0], 104, h.chain(3, 101)[1], 102),
            LineWalk::NotOnLine);
  EXPECT_FALSE(logs.with("passed revision number 102 without reaching").empty());
}

TEST(MergeBase, BackwardWalksMeetAtTheNewestSharedRevision) {
  test::LogRecords logs;
  History h(test::memory_repository());
  const es::Hash root = h.add(1);
  const auto line = h.chain(4, 2, root);  // 5 .. 2
  // A ladder of merges: each rung merges the other side's previous rung.
  es::Hash left = line[0], right = line[0];
  // Makes 195 rungs, the last with numbers 398 and 399. The paths down the ladder double with each
  // rung, so the walks can finish only if a revision already visited is not followed again.
  for (std::uint64_t n = 10; n < 400; n += 2) {
    const es::Hash l = h.add(n, left, right), r = h.add(n + 1, right, left);
    left = l;
    right = r;
  }
  AncestorWalkShared shared(root, 1);
  // Both walks write to the same `shared` state. The source side goes first, and the target side
  // then finds the meeting points among the revisions already visited.
  walk_source_branch(id_of(1), left, h.shared(), shared);
  walk_target_branch(id_of(2), right, h.shared(), shared);
  const auto best = *shared.candidate.read();
  ASSERT_TRUE(best);
  // The rungs before the last two are shared by both: the newest of them is number 397.
  EXPECT_EQ(best->first, 397u);
  EXPECT_FALSE(shared.first_error.has_value());
  EXPECT_EQ(logs.with("Walking backwards on source branch 01010101").size(), 1u);
  EXPECT_EQ(logs.with("Walking backwards on target branch 02020202").size(), 1u);

  // A zero start reads nothing; a missing revision is the first error, and a second does
  // not replace it.
  AncestorWalkShared failing(es::Hash{}, 0);
  walk_back_from(WalkSide::Source, es::Hash{}, h.shared(), failing);
  EXPECT_EQ(failing.visited.size(), 0u);
  const es::Hash gone = h.add(7, root, {}, false);
  // Both parents of this merge are missing, so one walk meets two failures. Both are logged, but
  // only one error is kept.
  const es::Hash merge = h.add(8, gone, h.add(6, root, {}, false));
  walk_back_from(WalkSide::Source, merge, h.shared(), failing);
  ASSERT_TRUE(failing.first_error.has_value());
  EXPECT_EQ(logs.with("Could not deserialize state for ").size(), 2u);

  EXPECT_EQ(revision_number_for_bound(gone, h.shared()), 0u);
  EXPECT_EQ(logs.with("Could not read revision " + es::hash_to_text(gone) +
                      " to bound a history search: ")
                .size(),
            1u);
  // The number comes from the record itself, so missing parents do not matter. The unreadable
  // `gone` above gives 0, the value for an unknown number.
  EXPECT_EQ(revision_number_for_bound(merge, h.shared()), 8u);
}

// A line of 5,000 merges, each merging a side revision made on the merge before it, walked
// back to where it meets a branch made on the root: every merge parent is a sub-walk (at most
// 64 run at once, the rest walked by the walk that met them) and the walks still meet at the
// root. With the base in the middle of the line and its number unknown (0), the lines stop at
// the base itself and nothing below it is read.
TEST(MergeBase, AFiveThousandMergeLadderMeetsAtTheRoot) {
  History h(test::memory_repository());
  const es::Hash root = h.add(1);
  std::vector<es::Hash> merges{root};
  for (std::uint64_t k = 1; k <= 5000; ++k) {
    const es::Hash side = h.add(2 * k, merges.back());
    // `merges[k]` has number 2k + 1 and its side revision 2k, so the last merge is 10001 and
    // `merges[2500]` is 5001.
    merges.push_back(h.add(2 * k + 1, merges.back(), side));
  }
  const es::Hash other = h.add(20000, root);

  AncestorWalkShared shared(es::Hash{}, 0);
  walk_source_branch(id_of(1), merges.back(), h.shared(), shared);
  walk_target_branch(id_of(2), other, h.shared(), shared);
  const auto best = *shared.candidate.read();
  ASSERT_TRUE(best);
  EXPECT_EQ(best->second, root);
  EXPECT_EQ(best->first, 1u);
  EXPECT_FALSE(shared.first_error.has_value());
  // 5000 merges, 5000 side revisions, the root and `other`, each visited once.
  EXPECT_EQ(shared.visited.size(), 2u * 5000 + 2);

  AncestorWalkShared bounded(merges[2500], 0);
  walk_source_branch(id_of(1), merges.back(), h.shared(), bounded);
  walk_target_branch(id_of(2), other, h.shared(), bounded);
  // The source walk stops at number 5001 while the target walk goes from `other` straight to the
  // root, so the two never meet and no candidate is set.
  EXPECT_FALSE(bounded.candidate.read()->has_value());
  EXPECT_FALSE(bounded.first_error.has_value());
  EXPECT_TRUE(bounded.visited.get(merges[2500]).has_value());
  EXPECT_FALSE(bounded.visited.get(merges[2499]).has_value());
}

TEST(MergeBase, HistoryLineWithoutStoredHistory) {
  test::LogRecords logs;
  History h(test::memory_repository());
  const auto stored = h.chain(150, 1);
  const auto line = history_line(stored[0], h.shared());
  // The first read gives 100 of the 150 revisions, newest first, with room reserved for 500.
  ASSERT_EQ(line.size(), 100u);
  EXPECT_EQ(line.front(), stored[0]);
  EXPECT_GE(line.capacity(), 500u);
  auto grown = line;
  // False means that the line was extended; true means there was nothing to add, because it
  // already ends at the root or is empty.
  EXPECT_FALSE(extend_history_line(grown, 0, h.shared()));
  EXPECT_EQ(grown.size(), 150u);
  EXPECT_EQ(grown.back(), stored.back());
  EXPECT_TRUE(extend_history_line(grown, 0, h.shared()));  // at the root
  EXPECT_EQ(grown.size(), 150u);

  // A line whose oldest revision names a parent that is not held: no history, walked locally.
  const es::Hash gone = h.add(1000, {}, {}, false);
  const auto orphan = h.chain(3, 1001, gone);
  const auto local = history_line(orphan[0], h.shared());
  // The line ends at the oldest revision that can be read, number 1001, and the missing parent is
  // left out without an error.
  EXPECT_EQ(local, orphan);
  EXPECT_EQ(logs.with("Found no revision from " + es::hash_to_text(orphan[0]) + ", walking locally")
                .size(),
            1u);
  std::vector<es::Hash> empty;
  EXPECT_TRUE(extend_history_line(empty, 0, h.shared()));
}

}  // namespace
}  // namespace vorn::revision
