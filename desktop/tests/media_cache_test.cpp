/*
 * Tests the on-disk caches for extracted media and for converted previews, from the helpers that
 * name entries up to the command that fills the media cache. The cache tests work on temporary
 * folders with sparse files and set modification times, since eviction goes by size and age. The
 * extraction tests open a real git or Vorn repository as a project, dispatch
 * "extract_media_at_rev" and compare the returned file with the committed content. A filter that
 * counts its runs shows whether git did the work again or the cache answered.
 */
#include "desktop/media_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "opened_project.hpp"
#include "provider_fixture.hpp"
#include "vorn_repo.hpp"

namespace {

namespace fs = std::filesystem;
using qm2::git::test::git;
using qm2::git::test::trimmed;

// A folder that cannot be read gives an empty list instead of an exception. Sorting is needed
// because a directory is listed in no fixed order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the length without writing data, so files of several GiB take next to no space or time
// where the file system supports holes.
void sparse_file(const fs::path& p, std::uint64_t size) {
  std::ofstream(p).close();
  fs::resize_file(p, size);
}

TEST(MediaCache, NamesLocksAndIds) {
  EXPECT_EQ(lowercase_extension("a/b.WAV"), "wav");
  // Only the part after the last dot counts, so other dots and non-ASCII letters before it do no
  // harm.
  EXPECT_EQ(lowercase_extension("a/b.Ä.Mp3"), "mp3");
  EXPECT_EQ(lowercase_extension("noext"), std::nullopt);
  EXPECT_EQ(lowercase_extension(".gitignore"), std::nullopt);
  // A trailing dot gives an empty extension, which is distinct from having none; a name that
  // merely starts with a dot has none.
  EXPECT_EQ(lowercase_extension("name."), "");
  // An id is 40 or 64 lowercase hex digits, or 64 followed by "-" and 32 more.
  EXPECT_TRUE(is_content_id(std::string(40, 'a')));
  EXPECT_TRUE(is_content_id(std::string(64, '0')));
  EXPECT_TRUE(is_content_id(std::string(64, 'f') + "-" + std::string(32, '1')));
  // An id becomes part of a file name, so wrong lengths, capitals, option-like texts, path
  // separators and a wrong joining character are turned down.
  for (const std::string& bad :
       std::vector<std::string>{std::string(), std::string(41, 'a'), std::string(40, 'A'),
                                "--output=x", "../../etc/passwd", std::string(39, 'a') + "/",
                                std::string(64, 'f') + "+" + std::string(32, '1')})
    EXPECT_FALSE(is_content_id(bad)) << bad;
  KeyedLockRegistry locks;
  // Callers with the same key must get the same lock object, or they would not wait for each
  // other.
  EXPECT_EQ(locks.get_keyed_lock("media-x"), locks.get_keyed_lock("media-x"));
  EXPECT_NE(locks.get_keyed_lock("media-x"), locks.get_keyed_lock("media-y"));
}

TEST(MediaCache, TheSpinePreviewFolderIsMadeWithItsParentsOrRefusedByAFileInTheWay) {
  testing_support::TempDir dir{"spine"};
  const fs::path folder = spine_preview_folder(dir.path());
  EXPECT_EQ(folder, dir.path() / "conversions" / "spine-previews");
  auto made = open_preview_cache(folder);
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(made->folder, folder);
  EXPECT_EQ(made->budget, 536870912u) << "512 MiB";
  // An existing folder is taken as it is.
  std::ofstream(folder / "entry", std::ios::binary) << "kept";
  ASSERT_TRUE(open_preview_cache(folder));
  EXPECT_EQ(qm2::vorn_backend::test::read_file(folder / "entry"), "kept");
  // A file in the way, as the folder itself or above it.
  std::ofstream(dir.path() / "blocked", std::ios::binary) << "x";
  // In the first case the folder's own name is taken by a file; in the second its parent is a
  // file, so it cannot be created.
  for (const fs::path& blocked :
       {dir.path() / "blocked", dir.path() / "blocked" / "spine-previews"}) {
    auto refused = open_preview_cache(blocked);
    ASSERT_FALSE(refused) << blocked;
    EXPECT_FALSE(refused.error().empty());
  }
  EXPECT_EQ(qm2::vorn_backend::test::read_file(dir.path() / "blocked"), "x");
}

TEST(MediaCache, PerFileCapAndEviction) {
  testing_support::TempDir dir{"media"};
  const MediaCache cache = *open_media_cache(dir.path() / "media", kMediaBudget);
  // Exactly the cap is kept; one byte more is refused and leaves nothing.
  sparse_file(cache.folder / "a.tmp.bin", kMediaFileCap);
  // The result has three outcomes: true for a file moved into place, false for one refused, and an
  // error when the work itself failed.
  auto kept = publish_media(cache, cache.folder / "a.tmp.bin", cache.folder / "a", "x", "HEAD");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(fs::file_size(cache.folder / "a"), kMediaFileCap);
  sparse_file(cache.folder / "b.tmp.bin", kMediaFileCap + 1);
  auto refused = publish_media(cache, cache.folder / "b.tmp.bin", cache.folder / "b", "x", "HEAD");
  // Being over the cap is no error: the call succeeds with false and removes the temporary file,
  // as the listing below shows.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(names_in(cache.folder), std::vector<std::string>{"a"});
  // An empty file is refused in the same way and removed too.
  std::ofstream(cache.folder / "e.tmp.bin").close();
  EXPECT_FALSE(*publish_media(cache, cache.folder / "e.tmp.bin", cache.folder / "e", "x", "r"));
  EXPECT_FALSE(fs::exists(cache.folder / "e.tmp.bin"));

  // 9 GiB in nine files of 1 GiB, oldest first by name; a temporary file of a killed
  // extraction is neither counted nor deleted.
  fs::remove(cache.folder / "a");
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 9; ++i) {
    const auto p = cache.folder / ("f" + std::to_string(i));
    sparse_file(p, 1ull << 30);
    // f0 is 100 hours old and f8 is 92, so the names sort by age.
    fs::last_write_time(p, now - std::chrono::hours(100 - i));
  }
  // At 500 hours this is the oldest file by far. If it were a candidate it would go first, and if
  // it were counted, its 3 GiB would push more of the others out.
  sparse_file(cache.folder / "k.0000.tmp.wav", 3ull << 30);
  fs::last_write_time(cache.folder / "k.0000.tmp.wav", now - std::chrono::hours(500));
  evict_media_cache(cache);
  std::uint64_t total = 0;
  for (const auto& name : names_in(cache.folder))
    if (name.find(".tmp.") == std::string::npos) total += fs::file_size(cache.folder / name);
  // The limit is 80 percent of 8 GiB, rounded down. Dropping f0 and f1 leaves 7 GiB, or
  // 7,516,192,768 bytes, which is still above it, so f2 goes as well and 6 GiB remain.
  EXPECT_LE(total, 6'871'947'673ull);
  EXPECT_EQ(total, 6ull << 30);
  EXPECT_EQ(names_in(cache.folder),
            (std::vector<std::string>{"f3", "f4", "f5", "f6", "f7", "f8", "k.0000.tmp.wav"}));
  // At or below the budget nothing goes.
  evict_media_cache(cache);
  EXPECT_EQ(names_in(cache.folder).size(), 7u);
}

TEST(PreviewCache, KeysFollowThePathSizeAndModificationSecond) {
  testing_support::TempDir dir{"keys"};
  const fs::path file = dir.path() / "d" / "x.spine";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "12345";
  const auto second = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Starting at a whole second lets the 900 ms added below stay within that second; from an
  // arbitrary instant they could cross into the next.
  const auto t0 = std::chrono::floor<std::chrono::seconds>(second);
  fs::last_write_time(file, t0);
  const std::string key = *spine_cache_key(file);
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Spellings of one path give one key; a file named with a backslash is split the same way.
  const std::string text = file.string();
  const std::string d = dir.path().string();
  for (const std::string& same : {d + "/d/./x.spine", d + "//d/x.spine", d + "/./d//./x.spine"})
    EXPECT_EQ(spine_cache_key(same), key) << same;
  // On Linux a backslash is an ordinary character, so this is a second file directly in the
  // temporary folder. Its size and time match the first, which leaves the split path to decide the
  // key.
  std::ofstream(dir.path() / "d\\x.spine") << "12345";
  fs::last_write_time(dir.path() / "d\\x.spine", t0);
  EXPECT_EQ(spine_cache_key(dir.path() / "d\\x.spine"), key);
  // Within the same second the key stays; a later second or another size gives a new one.
  fs::last_write_time(file, t0 + std::chrono::milliseconds(900));
  EXPECT_EQ(spine_cache_key(file), key);
  fs::last_write_time(file, t0 + std::chrono::seconds(1));
  const std::string later = *spine_cache_key(file);
  EXPECT_NE(later, key);
  std::ofstream(file) << "123456";
  // Rewriting the file has changed its time, so the time is set back to that of the previous key.
  // The size, now 6 bytes instead of 5, is then the only difference.
  fs::last_write_time(file, t0 + std::chrono::seconds(1));
  EXPECT_NE(spine_cache_key(file), later);
  // Moving the file, or splitting its name differently ("a/bc" against "ab/c"), gives a new key.
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "ab");
  std::ofstream(dir.path() / "a" / "bc") << "1";
  std::ofstream(dir.path() / "ab" / "c") << "1";
  fs::last_write_time(dir.path() / "a" / "bc", t0);
  fs::last_write_time(dir.path() / "ab" / "c", t0);
  // Both files have one byte and the same time, and their last two names join to "abc". The keys
  // differ only if the boundary between the names goes into them.
  EXPECT_NE(spine_cache_key(dir.path() / "a" / "bc"), spine_cache_key(dir.path() / "ab" / "c"));
  // The 3D keys: "" and none alike, a still and an animation apart, apart from the Spine key.
  EXPECT_EQ(three_d_cache_key(file, ""), three_d_cache_key(file, std::nullopt));
  EXPECT_NE(three_d_cache_key(file, "Walk"), three_d_cache_key(file, std::nullopt));
  EXPECT_NE(three_d_cache_key(file, std::nullopt), spine_cache_key(file));
  const fs::path missing = dir.path() / "missing.spine";
  EXPECT_EQ(spine_cache_key(missing).error(),
            "stat " + missing.string() + ": No such file or directory (os error 2)");
}

TEST(PreviewCache, FoldersAreEvictedWholeOldestFirst) {
  testing_support::TempDir dir{"previews"};
  const MediaCache cache = *open_preview_cache(dir.path() / "spine-previews");
  const auto now = fs::file_time_type::clock::now();
  // Six folders of 100 MiB each (600 MiB > 512 MiB), oldest first by name; files in a nested
  // folder do not count; a folder in progress and a link to a folder are never candidates.
  for (int i = 0; i < 6; ++i) {
    const fs::path f = cache.folder / ("k" + std::to_string(i));
    fs::create_directories(f / "nested");
    sparse_file(f / "a.skel", 60ull << 20);
    sparse_file(f / "a.png", 40ull << 20);
    // If nested files counted, each folder would exceed the whole budget on its own.
    sparse_file(f / "nested" / "big", 1ull << 30);
    // Must come after the folder is filled, because creating entries in it updates its
    // modification time, by which eviction orders the folders.
    fs::last_write_time(f, now - std::chrono::hours(100 - i));
  }
  // The ".tmp." in the name marks it as in progress. Its age and its 900 MiB would otherwise make
  // it the first to go.
  fs::create_directories(cache.folder / "k9.tmp.3");
  sparse_file(cache.folder / "k9.tmp.3" / "x.skel", 900ull << 20);
  fs::last_write_time(cache.folder / "k9.tmp.3", now - std::chrono::hours(500));
  // Following the link would count k5 twice.
  fs::create_directory_symlink(cache.folder / "k5", cache.folder / "link");
  // The target is 80 percent of 512 MiB. Without k0 there are 500 MiB, or 524,288,000 bytes, still
  // too many, so k1 goes too.
  evict_preview_folders(cache);
  // 600 MiB down to at most 429,496,729 bytes: the two oldest go (400 MiB stay).
  EXPECT_EQ(names_in(cache.folder),
            (std::vector<std::string>{"k2", "k3", "k4", "k5", "k9.tmp.3", "link"}));
  evict_preview_folders(cache);
  EXPECT_EQ(names_in(cache.folder).size(), 6u);
  // Exactly at the budget nothing goes; one byte more prunes to 80 percent.
  sparse_file(cache.folder / "k5" / "fill", (112ull << 20));
  evict_preview_folders(cache);
  EXPECT_EQ(names_in(cache.folder).size(), 6u);
  sparse_file(cache.folder / "k5" / "fill", (112ull << 20) + 1);
  evict_preview_folders(cache);
  // Dropping k2 leaves 412 MiB and one byte, which is still above the 80 percent, so k3 follows.
  // What stays is k4 with 100 MiB and k5 with 212 MiB and one byte.
  EXPECT_EQ(names_in(cache.folder), (std::vector<std::string>{"k4", "k5", "k9.tmp.3", "link"}));
}

struct MediaRepo {
  qm2::git::test::ProviderRepo repo;
  // Kept inside .git so that "git add ." does not pick it up. It is built from the repository's
  // path, so it has to be declared after it.
  fs::path counter = repo.path() / ".git" / "smudged";
  MediaRepo() {
    // A filter that counts its runs and takes its time, so two callers overlap.
    git(repo.path(), {"config", "filter.slow.smudge",
                      "sh -c 'echo run >> \"" + counter.string() + "\"; sleep 0.3; cat'"});
    // Storing passes the bytes through unchanged, so the two sound files with equal text become
    // one blob.
    git(repo.path(), {"config", "filter.slow.clean", "cat"});
    // Both spellings are listed because the patterns can be case-sensitive. The file "slow" gives
    // a filtered file without an extension.
    repo.dir.write(".gitattributes", "*.wav filter=slow\n*.WAV filter=slow\nslow filter=slow\n");
    repo.dir.write("slow", "slow plain");
    repo.dir.write("a.WAV", "RIFF sound");
    repo.dir.write("b.wav", "RIFF sound");
    repo.dir.write("noext", "plain");
    repo.dir.write("empty.wav", "");
    git(repo.path(), {"add", "."});
    git(repo.path(), {"commit", "-q", "-m", "media"});
  }
  // The filter appends one line per run; before its first run the file does not exist and the
  // count is 0.
  int runs() const {
    std::ifstream in(counter);
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }
};

TEST(ExtractMedia, GitCopiesAreSharedByContentAndExtractedOnce) {
  MediaRepo r;
  OpenedProject o;
  o.open(r.repo.handles, false);
  const fs::path media = o.data.path() / "media";
  // With cached_only set, a miss is answered with null instead of an extraction.
  auto extract = [&](const std::string& path, bool cached_only = false,
                     const std::string& rev = "HEAD") {
    return o.dispatch(
        "extract_media_at_rev",
        {{"projectId", kIdText}, {"relPath", path}, {"rev", rev}, {"cachedOnly", cached_only}});
  };
  const std::string blob = trimmed(git(r.repo.path(), {"rev-parse", "HEAD:a.WAV"}));
  EXPECT_TRUE(extract("a.WAV", true)->is_null());
  // Even a lookup that finds nothing creates the folder.
  EXPECT_TRUE(fs::is_directory(media));
  EXPECT_TRUE(names_in(media).empty());

  // Two requests at once: one extraction, one answer.
  auto first = std::async(std::launch::async, [&] { return extract("a.WAV"); });
  auto second = std::async(std::launch::async, [&] { return extract("b.wav"); });
  const auto one = first.get(), two = second.get();
  ASSERT_TRUE(one) << one.error();
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*one, (media / (blob + ".wav")).string());
  EXPECT_EQ(*two, *one);
  EXPECT_EQ(r.runs(), 1);
  // The expected bytes are git's filtered ones, so this command runs the filter once more.
  EXPECT_EQ(read_file(one->get<std::string>()),
            git(r.repo.path(), {"cat-file", "--filters", "HEAD:a.WAV"}));
  EXPECT_EQ(r.runs(), 2);  // the comparison's own run
  EXPECT_EQ(*extract("b.wav", true), *one);
  EXPECT_EQ(*extract("b.wav"), *one);
  // Neither the lookup nor the full request ran the filter again.
  EXPECT_EQ(r.runs(), 2);

  auto plain = extract("noext");
  ASSERT_TRUE(plain);
  EXPECT_EQ(fs::path(plain->get<std::string>()).filename(),
            trimmed(git(r.repo.path(), {"rev-parse", "HEAD:noext"})));
  // Empty content is answered with null, like a miss, and is no failure.
  EXPECT_TRUE(extract("empty.wav")->is_null());
  // While a copy without an extension is made, its temporary file ends in ".tmp.bin".
  auto running = std::async(std::launch::async, [&] { return extract("slow"); });
  bool seen = false;
  // Lists the folder about every millisecond until the name shows up or the request is done. The
  // filter's sleep keeps the temporary file there long enough to be seen.
  while (!seen && running.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    for (const auto& name : names_in(media)) seen = seen || name.ends_with(".tmp.bin");
  EXPECT_TRUE(running.get());
  EXPECT_TRUE(seen);

  // Failures create nothing: a path git does not know, an option-like revision, a path out.
  const auto before = names_in(media);
  auto missing = extract("nowhere.wav");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("command failed (exit ")) << missing.error();
  // Git would read such a text as an option, and the first one names a file to write. The message
  // repeats the revision unchanged.
  for (const char* rev : {"--output=/tmp/qm-media-out", "-h"})
    EXPECT_EQ(extract("a.WAV", false, rev).error(),
              std::string("refused a revision that starts with \"-\": ") + rev);
  EXPECT_FALSE(fs::exists("/tmp/qm-media-out"));
  // The last path starts with an ordinary folder and climbs out only at its second "..", so
  // looking at the start of the path is not enough.
  for (const char* bad : {"../a.WAV", "/etc/passwd", "x/../../a.WAV"})
    EXPECT_EQ(extract(bad).error(), std::string("invalid path: ") + bad);
  EXPECT_EQ(names_in(media), before);
  for (const auto& name : names_in(media)) EXPECT_EQ(name.find(".tmp."), std::string::npos);
}

TEST(ExtractMedia, TheLargeFileFiltersOutputIsCached) {
  qm2::git::test::ProviderRepo repo;
  git(repo.path(), {"lfs", "install", "--local"});
  git(repo.path(), {"lfs", "track", "*.psd"});
  const std::string art(200000, 'p');
  repo.dir.write("art.psd", art);
  git(repo.path(), {"add", "."});
  git(repo.path(), {"commit", "-q", "-m", "lfs"});
  // Makes sure that the commit holds the small LFS pointer and not the picture. Otherwise the
  // final comparison would pass without the filter having run.
  ASSERT_TRUE(git(repo.path(), {"cat-file", "blob", "HEAD:art.psd"}).starts_with("version "));
  OpenedProject o;
  o.open(repo.handles, false);
  auto out = o.dispatch(
      "extract_media_at_rev",
      {{"projectId", kIdText}, {"relPath", "art.psd"}, {"rev", "HEAD"}, {"cachedOnly", false}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(read_file(out->get<std::string>()), art);
}

TEST(ExtractMedia, VornFileWriteIntoTheCache) {
  qm2::vorn_backend::test::VornRepo repo;
  repo.write("clip.MP4", "mp4 bytes");
  repo.stage({"clip.MP4"});
  repo.commit("clip");
  OpenedProject o;
  // The project is put together by hand, with just its kind and root, and no git handles are
  // involved.
  auto project = std::make_shared<ProjectService>();
  project->kind = ProjectKind::Vorn;
  project->root = repo.root();
  o.open_as(project);
  auto extract = [&](const std::string& path, bool cached_only) {
    return o.dispatch(
        "extract_media_at_rev",
        {{"projectId", kIdText}, {"relPath", path}, {"rev", "HEAD"}, {"cachedOnly", cached_only}});
  };
  EXPECT_TRUE(extract("clip.MP4", true)->is_null());
  auto out = extract("clip.MP4", false);
  ASSERT_TRUE(out) << out.error();
  const fs::path file = out->get<std::string>();
  EXPECT_EQ(file.parent_path(), o.data.path() / "media");
  // The extension is lowercased here as it is for git.
  EXPECT_EQ(file.extension(), ".mp4");
  EXPECT_EQ(read_file(file), "mp4 bytes");
  EXPECT_EQ(*extract("clip.MP4", true), *out);
  EXPECT_FALSE(extract("missing.mp4", false));
  // The failed request for the missing path has left no file behind.
  EXPECT_EQ(names_in(o.data.path() / "media"), std::vector<std::string>{file.filename()});
}

}  // namespace
