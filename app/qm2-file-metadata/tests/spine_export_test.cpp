/*
 * Tests the export of Spine projects through an outside editor, from finding the editor to the
 * rendered thumbnail. FakeEditor installs a shell script where the locator will look; the script
 * logs each run's arguments and settings, then behaves as the test's script text says. Tests start
 * an export, compare the outcome as text, and read the logs to learn how often and with what
 * settings the editor was run. The last test adds a fake render worker and redirects TMPDIR, so
 * that anything left behind can be seen.
 */
#include "qm2-file-metadata/extractors/spine_export.hpp"

#include <sys/stat.h>

#include "extractor_support.hpp"

using namespace extractor_test;
namespace fm = qm2::file_metadata;
namespace rt = facilities::runtime;
using Kind = fm::SpineExportOutcome::Kind;

namespace {

// A stand-in editor: a shell script that logs its arguments and its settings file, then does
// what `body` says ($6 is the export folder).
struct FakeEditor {
  testing_support::TempDir dir{"spine"};
  // options.clock may hold this member's address, so the fixture must stay in place and outlive
  // users of its options.
  rt::ManualClock clock;
  fm::SpineExportOptions options;

  explicit FakeEditor(const std::string& body) {
    std::filesystem::create_directories(dir / "install");
    const auto script = dir / "install" / fm::kSpineExecutable;
    // Logging comes before the body, because the body may exit or exec. Each run appends one line
    // to args.log, which is what runs() counts; $8 is the settings file, and the echo after it
    // ends its line in settings.log.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo \"$@\" >> '" << (dir / "args.log").string() << "'\n"
                          << "cat \"$8\" >> '" << (dir / "settings.log").string() << "'\n"
                          << "echo >> '" << (dir / "settings.log").string() << "'\n"
                          << body << "\n";
    ::chmod(script.c_str(), 0755);
    const std::string install = (dir / "install").string();
    // The folder is captured by value because the function is called long after the constructor's
    // local is gone.
    options.locator.user_install = [install] { return install; };
    // An empty list keeps the search away from the standard places, so an editor really installed
    // on the machine is not picked up.
    options.locator.standard_executables = std::vector<std::filesystem::path>{};
  }
  // Time passes only through our clock, so a hanging editor reaches its limit at once.
  void use_manual_clock() { options.clock = &clock; }
  int runs() { return static_cast<int>(lines(dir / "args.log").size()); }
  std::vector<std::string> lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::expected<void, fm::SpineExportOutcome> export_project() {
    std::filesystem::create_directories(dir / "out");
    std::ofstream(dir / "p.spine") << "project";
    return fm::run_spine_export(dir / "p.spine", dir / "out", options);
  }
};

// Turns success and each kind of failure into text, so one table column can hold the expected
// outcome.
std::string describe(const std::expected<void, fm::SpineExportOutcome>& r) {
  return r ? "ok" : r.error().debug();
}

}  // namespace

TEST(SpineExport, TheEditorIsFoundThroughTheInstallRecordsThenTheStandardPlaces) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "empty");
  std::ofstream(dir / "a" / fm::kSpineExecutable) << "";
  std::ofstream(dir / "standard") << "";
  fm::SpineLocator l;
  // Only the second entry exists, so finding it also shows that a missing path is stepped over.
  l.standard_executables = std::vector<std::filesystem::path>{dir / "missing", dir / "standard"};
  l.user_install = [] { return std::string("  \t"); };  // white space counts as missing
  // Blanks and quotes around the recorded folder have to be stripped before the executable's name
  // is added.
  l.machine_install = [&] { return "  \"" + (dir / "a").string() + "\" "; };
  EXPECT_EQ(fm::find_spine_editor(l), dir / "a" / fm::kSpineExecutable);
  // A folder that exists is not enough: without the executable in it the search moves on.
  l.machine_install = [&] { return (dir / "empty").string(); };  // no editor in that folder
  EXPECT_EQ(fm::find_spine_editor(l), dir / "standard");
  l.standard_executables = std::vector<std::filesystem::path>{};
  EXPECT_EQ(fm::find_spine_editor(l), std::nullopt);
}

TEST(SpineExport, OutcomesOfTheEditorsExitAndOutput) {
  // The page-size message triggers another attempt, up to three. In the second case the script
  // counts its own log lines: run one sees 1 and fails, run two sees 2 and succeeds. In the third
  // all attempts fail, and the text after "ERROR:" is reported, trimmed, even though other output
  // follows. The licence message and unrecognised output are not retried, hence one run each.
  const struct {
    const char* body;
    const char* expected;
    int runs;
  } cases[] = {
      {"exit 0", "ok", 1},
      {"echo 'Image does not fit within max page size'; [ $(wc -l < \"$(dirname $0)/../args.log\") "
       "-ge 2 ] && exit 0; exit 1",
       "ok", 2},
      {"echo 'Image does not fit within max page size'; echo 'ERROR: Atlas too big  ' >&2; "
       "echo 'later line'; exit 3",
       "Failed(\"Atlas too big\")", 3},
      {"echo 'Spine Professional is required'; exit 1", "ProfessionalRequired", 1},
      {"echo 'nothing useful'; exit 1", "Failed(\"unknown Spine export error\")", 1},
      {"exec sleep 1000", "Timeout", 1},
  };
  for (const auto& c : cases) {
    FakeEditor editor(c.body);
    // Wrapped in string_view because == on two char pointers would compare addresses.
    if (std::string_view(c.expected) == "Timeout") editor.use_manual_clock();
    EXPECT_EQ(describe(editor.export_project()), c.expected) << c.body;
    // The manual clock times the hanging editor out at once, sometimes before the script has
    // logged its start: it must just never be run twice.
    if (std::string_view(c.expected) == "Timeout")
      EXPECT_LE(editor.runs(), c.runs) << c.body;
    else
      EXPECT_EQ(editor.runs(), c.runs) << c.body;
    // The settings go once the editor has answered (a timed-out run leaves them to the
    // extraction's temporary folder).
    if (std::string_view(c.expected) != "Timeout") {
      EXPECT_FALSE(std::filesystem::exists(editor.dir / "out" / "_export_settings.json")) << c.body;
    }
  }
}

// A message that is not UTF-8 is written with U+FFFD by the debug form, never thrown on.
TEST(SpineExport, TheDebugFormOfAMessageThatIsNotUtf8) {
  // The blank after \xff is needed: the b of "byte" is a hex digit and would otherwise be read as
  // part of the escape.
  EXPECT_EQ((fm::SpineExportOutcome{Kind::Failed, "bad \xff byte"}.debug()),
            "Failed(\"bad \xef\xbf\xbd byte\")");
}

TEST(SpineExport, ArgumentsAndThePageSizesOfTheAttempts) {
  // The page-size message comes back on each run, so all the attempts are used up.
  FakeEditor editor("echo 'Image does not fit within max page size'; exit 1");
  (void)editor.export_project();
  const auto args = editor.lines(editor.dir / "args.log");
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "--update 4.3.XX --input " + (editor.dir / "p.spine").string() + " --output " +
                         (editor.dir / "out").string() + " --export " +
                         (editor.dir / "out" / "_export_settings.json").string());
  std::vector<std::string> pages;
  for (const auto& line : editor.lines(editor.dir / "settings.log")) {
    if (line.find("\"maxWidth\"") == std::string::npos) continue;
    // 12 is the length of "maxWidth": with its quotes, colon and blank. Cutting at the next comma
    // then leaves just the number, such as 2048.
    auto settings = line.substr(line.find("\"maxWidth\": ") + 12);
    pages.push_back(settings.substr(0, settings.find(',')) +
                    (line.find("\"pot\": true") != std::string::npos ? " pot" : ""));
  }
  // Each attempt allows a larger page, and only the first asks for power-of-two sides, a rule that
  // 3072 could not meet.
  EXPECT_EQ(pages, (std::vector<std::string>{"2048 pot", "3072", "4096"}));
  auto parsed = qm2::core::Json::parse(fm::spine_export_settings(2048));
  EXPECT_EQ(parsed["packAtlas"]["maxHeight"], 2048);
  EXPECT_EQ(parsed["packAtlas"]["scaleResampling"][0], "bicubic");
  EXPECT_TRUE(parsed["packAtlas"]["webp"].is_null());
  // The order of the keys is part of the check, so it relies on Json keeping them as written
  // rather than sorting them.
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"class", "extension", "nonessential", "cleanUp",
                                            "packAtlas", "packSource", "packTarget", "warnings",
                                            "output", "id", "input", "open"}));
}

TEST(SpineExport, TheExtractorExportsRendersAndCleansUp) {
  // Becomes TMPDIR for this test; as nothing else is put in it, an empty folder afterwards proves
  // the extractor removed its files.
  testing_support::TempDir tmp{"tmp"};
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved = old_tmp ? old_tmp : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // Placed beside the temporary folder, not inside, or the emptiness checks below would fail.
  const auto picture = tmp.path().parent_path() / "picture.png";
  write_file(picture, *img::encode_png(extractor_test::quadrants(600, 300)));
  ::setenv("QM_FAKE_WORKER_MODE", "ok", 1);
  ::setenv("QM_FAKE_WORKER_IMAGE", picture.c_str(), 1);
  fm::WorkerPoolOptions po;
  // The worker is a fake too; it is told what to answer through the QM_FAKE_WORKER variables,
  // which are set before the pool is created.
  po.executable = QM_FAKE_THUMB_WORKER;
  po.start_reaper = false;
  auto pool = std::make_shared<fm::ThumbWorkerPool>(po);

  // $4 is the project path and $6 the export folder. The log is overwritten by each run, so it
  // holds the latest path; the empty hero.skel is the export the extractor looks for.
  FakeEditor editor("echo \"$4\" > \"$(dirname $0)/../input.log\"; touch \"$6/hero.skel\"; exit 0");
  fm::SpineExportExtractor extractor(pool, editor.options);
  auto r = extractor.extract(Bytes{'{', '}'}, 256, "spine", "");
  ASSERT_TRUE(r) << r.error().display();
  // The worker's 600 x 300 picture is scaled to fit 256: 300 * 256 / 600 = 128.
  EXPECT_EQ(r->thumbnail->width, 256u);
  EXPECT_EQ(r->thumbnail->height, 128u);
  EXPECT_FALSE(r->metadata);
  // Without a path the bytes were exported from "input.spine" in a temporary folder, now gone.
  EXPECT_EQ(std::filesystem::path(editor.lines(editor.dir / "input.log").at(0)).filename(),
            "input.spine");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  // With a path the project is exported in place and nothing is written beside it.
  const auto project = editor.dir / "proj" / "hero.spine";
  std::filesystem::create_directories(project.parent_path());
  std::ofstream(project) << "{}";
  // The bytes are empty on purpose: when a path is given, the project at that path is what gets
  // exported.
  ASSERT_TRUE(extractor.extract(Bytes{}, 256, "spine", project.string()));
  EXPECT_EQ(editor.lines(editor.dir / "input.log").at(0), project.string());
  // One entry in the folder means hero.spine is still alone there.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(project.parent_path()), {}), 1);

  // The extension is matched by case: HERO.SKEL does not count as a .skel, so an export that exits
  // with 0 still fails.
  FakeEditor upper("touch \"$6/HERO.SKEL\"; exit 0");
  EXPECT_EQ(fm::SpineExportExtractor(pool, upper.options)
                .extract(Bytes{}, 256, "spine", "")
                .error()
                .display(),
            "extraction failed: spine export produced no .skel");
  // A failed export appears in the extractor's error in its debug form.
  FakeEditor plain("exit 1");
  EXPECT_EQ(fm::SpineExportExtractor(pool, plain.options)
                .extract(Bytes{}, 256, "spine", "")
                .error()
                .display(),
            "extraction failed: spine export: Failed(\"unknown Spine export error\")");
  // Having no editor is not a failed export: the file type is reported as unsupported.
  fm::SpineExportOptions none;
  none.locator.standard_executables = std::vector<std::filesystem::path>{};
  EXPECT_EQ(fm::SpineExportExtractor(pool, none).extract(Bytes{}, 256, "spine", "").error(),
            qm2::core::ExtractError::unsupported());
  // The same answer is given when there is no worker pool to render with, even though an editor is
  // available.
  EXPECT_EQ(fm::SpineExportExtractor(nullptr, editor.options).extract(Bytes{}, 256, "", "").error(),
            qm2::core::ExtractError::unsupported());
  // Checked again because the runs above ended in errors, and those paths must clean up as well.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  ::unsetenv("QM_FAKE_WORKER_IMAGE");
  ::unsetenv("QM_FAKE_WORKER_MODE");
  // Tests the pointer and not the copy, since the copy cannot tell an unset variable from an empty
  // one.
  if (old_tmp)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}
