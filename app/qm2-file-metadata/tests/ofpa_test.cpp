/*
 * Checks how an external actor file gets its picture: an asset path is picked from the actor's
 * description, resolved to a file in the project, its plugins or its engine, and that asset's
 * thumbnail is stored as the actor file's own render. The fixture builds a small workspace and
 * engine on disk in which the first byte of each asset becomes the grey shade of its picture. A
 * lookup therefore returns a number that tells which file was found. The engine cache and the call
 * counter live in the fixture, so lookups within one test share them.
 */
#include "qm2-file-metadata/ofpa.hpp"

#include "cache_fixture.hpp"
#include "facilities/image/image.hpp"

namespace {

Json actor(std::string cls, std::vector<std::string> imports = {},
           std::string object_path = "/Game/Maps/L1.A") {
  Json j = Json::object();
  j["object_class"] = cls;
  j["object_path"] = object_path;
  // An empty list leaves the key out, so the description then has no "imports" at all.
  if (!imports.empty()) j["imports"] = imports;
  return j;
}

// A workspace with a project "Game1" bound to engine 5.3, an engine install, and assets
// whose extractor draws a real picture whose shade tells which asset was drawn.
struct ProjectFixture : CacheFixture {
  std::shared_ptr<fm::MetadataProvider> shared;
  // The paths are built from `dir`, which belongs to the base class and so exists before these
  // initialisers run.
  std::filesystem::path workspace = dir / "ws";
  std::filesystem::path engine = dir / "engine53";
  fm::EngineRootCache engine_cache;
  std::atomic<int> locator_calls{0};
  fm::ActorLookupOptions options_for_lookup;

  ProjectFixture() {
    auto e = std::make_shared<ScriptedExtractor>(std::vector<std::string>{"dasset"});
    e->body = [](std::span<const std::uint8_t> bytes, std::uint32_t,
                 auto) -> qm2::core::ExtractResult<Extraction> {
      // The shade fills all 48 samples, 4 x 4 pixels of 3, so an asset containing "\x20" is
      // recognised later by a first sample of 0x20.
      const std::uint8_t shade = bytes.empty() ? 0 : bytes[0];
      facilities::image::Image im{4, 4, facilities::image::Layout::Rgb8,
                                  std::vector<std::uint8_t>(48, shade)};
      return Extraction{Thumbnail{*facilities::image::encode_png(im), "png", 4, 4}, std::nullopt};
    };
    registry->add_thumbnail(e);
    auto conn = fm::open_thumbnail_cache(db_path, files);
    shared = std::make_shared<fm::MetadataProvider>(files, std::move(*conn), registry, options);
    // The spaces around 5.3 are deliberate: the locator below answers only to exactly "5.3", so
    // engine assets are found only if the value is trimmed.
    dir.write("ws/Game1/Game1.dproject", R"({"EngineAssociation": " 5.3 "})");
    dir.write("ws/Game1/Content/BP/BP_Door.dasset", "\x10");
    dir.write("ws/Game1/Content/Props/SM_Table.dasset", "\x20");
    // This plugin sits one group folder below Plugins and must be found; Deep, on the next line,
    // sits two folders down and must not be.
    dir.write("ws/Game1/Plugins/Group/MyPlugin/Content/Rocks/SM_Rock.dasset", "\x30");
    dir.write("ws/Game1/Plugins/A/B/Deep/Content/Rocks/SM_Deep.dasset", "\x40");
    dir.write("engine53/Engine/Content/Shapes/SM_Cube.dasset", "\x50");
    // In the engine, a plugin two folders below Plugins is expected to be found, unlike in the
    // project.
    dir.write("engine53/Engine/Plugins/Fx/Sub/EnginePlugin/Content/SM_Fx.dasset", "\x60");
    // The options keep a pointer to a member and a callback that captures `this`, so a fixture
    // must not be copied or moved once built.
    options_for_lookup.engine_cache = &engine_cache;
    options_for_lookup.locator.launcher_install =
        [this](const std::string& assoc) -> std::optional<std::string> {
      ++locator_calls;
      if (assoc == "5.3") return engine.string();
      return std::nullopt;
    };
  }

  // The shade of the picture stored for the actor file, or -1 when the lookup found nothing.
  int lookup(const Json& description,
             const std::string& rel = "Game1/Content/__ExternalActors__/Maps/L1/A/X.dasset") {
    // The stamp is fixed, so `rel` alone tells one actor file from another; tests give each actor
    // a different one to keep their stored renders apart.
    const auto content = ContentRef::working_copy_stamp("1_1", rel);
    auto image = fm::actor_thumbnail(description, workspace, rel, content, Resolution::low(),
                                     *shared, options_for_lookup);
    if (!image) return -1;
    auto stored = shared->read_render_and_touch(content, Resolution::low());
    EXPECT_TRUE(stored && *stored && (*stored)->image)
        << "the actor file keeps the picture as its own render";
    std::ifstream in(*image, std::ios::binary);
    fm::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    auto px = facilities::image::decode(bytes);
    // All samples are equal, so the first is enough. -2 means that a picture was found but did not
    // decode, which keeps it apart from -1.
    return px ? px->pixels[0] : -2;
  }
};

}  // namespace

TEST(ActorLookup, PicksTheReferencedAsset) {
  // In order: a class that is itself an asset beats the imports; an SM_ import beats an earlier
  // material; so does a mesh without the prefix; with materials alone the first is taken; the
  // actor's own map /Game/Maps/L1 and /Script paths are passed over; a point light gives nothing
  // despite its mesh import; without imports the tags are searched, skipping the number and the
  // /Script path; a description that is not an object gives nothing.
  struct Case {
    Json in;
    std::optional<std::string> want;
  } cases[] = {
      {actor("/Game/BP/BP_Door.BP_Door_C", {"/Game/Props/SM_Table"}), "/Game/BP/BP_Door.BP_Door_C"},
      {actor("/Script/Engine.StaticMeshActor", {"/Game/Mats/M_Wood", "/Game/Props/SM_Table"}),
       "/Game/Props/SM_Table"},
      {actor("/Script/Engine.StaticMeshActor", {"/Game/Mats/M_Wood", "/Game/Props/Table_Base"}),
       "/Game/Props/Table_Base"},
      {actor("/Script/Engine.StaticMeshActor", {"/Game/Mats/M_Wood", "/Game/Materials2/MI_Wood"}),
       "/Game/Mats/M_Wood"},
      {actor("/Script/Engine.StaticMeshActor",
             {"/Game/Maps/L1", "/Script/Engine", "/Game/X/Thing"}),
       "/Game/X/Thing"},
      {actor("/Script/Engine.PointLight", {"/Game/Props/SM_Table"}), std::nullopt},
      {Json{{"object_class", "/Script/Engine.StaticMeshActor"},
            {"tags", Json{{"a", 5}, {"b", "/Script/X.Y"}, {"c", "/Game/Tagged/T"}}}},
       "/Game/Tagged/T"},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fm::pick_actor_asset(c.in), c.want) << c.in.dump();
  // The object name after the dot is dropped, and the first folder becomes the mount.
  auto parts = fm::split_package_path("/Plugin1/Meshes/SM_Rock.SM_Rock");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->mount, "Plugin1");
  EXPECT_EQ(parts->rest, "Meshes/SM_Rock");
  // These lack a leading slash, a mount name or a usable package name after the mount.
  for (const char* bad : {"", "Game/x", "//x", "/Game/", "/Game/.x", "/Game"})
    EXPECT_FALSE(fm::split_package_path(bad)) << bad;
}

TEST(ActorLookup, FindsAssetsInTheProjectItsPluginsAndItsEngine) {
  ProjectFixture f;
  EXPECT_EQ(f.lookup(actor("/Game/BP/BP_Door.BP_Door_C")), 0x10);
  EXPECT_EQ(f.lookup(actor("/Script/Engine.StaticMeshActor",
                           {"/Game/Mats/M_Wood", "/Game/Props/SM_Table"}),
                     "Game1/Content/__ExternalActors__/Maps/L1/B/Y.dasset"),
            0x20);
  EXPECT_EQ(f.lookup(actor("/MyPlugin/Rocks/SM_Rock.SM_Rock"),
                     "Game1/Content/__ExternalActors__/P/1.dasset"),
            0x30);
  EXPECT_EQ(
      f.lookup(actor("/Deep/Rocks/SM_Deep.SM_Deep"), "Game1/Content/__ExternalActors__/P/2.dasset"),
      -1);
  EXPECT_EQ(f.lookup(actor("/Engine/Shapes/SM_Cube.SM_Cube"),
                     "Game1/Content/__ExternalActors__/E/1.dasset"),
            0x50);
  EXPECT_EQ(
      f.lookup(actor("/EnginePlugin/SM_Fx.SM_Fx"), "Game1/Content/__ExternalActors__/E/2.dasset"),
      0x60);
  // The engine was searched once for the project, whatever the number of lookups.
  EXPECT_EQ(f.locator_calls.load(), 1);
  // "Stuff" is not "Content": the project root is the workspace root, where nothing is found.
  EXPECT_EQ(
      f.lookup(actor("/Game/BP/BP_Door.BP_Door_C"), "Game1/Stuff/__ExternalActors__/Maps/X.dasset"),
      -1);
}

TEST(ActorLookup, AnEngineFolderWithoutEngineIsNoEngineAndNegativeOutcomesAreKept) {
  ProjectFixture f;
  // This replaces the fixture's locator with one that names a folder that was never created, so
  // there is no Engine folder inside it.
  f.options_for_lookup.locator.launcher_install =
      [&](const std::string&) -> std::optional<std::string> {
    ++f.locator_calls;
    return (f.dir / "not-an-engine").string();
  };
  for (int i = 0; i < 2; ++i) {
    // Each round uses a new actor path, so the second is a fresh lookup for the same project. The
    // count of 1 below shows that the failed engine search was remembered.
    EXPECT_EQ(f.lookup(actor("/Engine/Shapes/SM_Cube.SM_Cube"),
                       "Game1/Content/__ExternalActors__/E/" + std::to_string(i)),
              -1);
  }
  EXPECT_EQ(f.locator_calls.load(), 1);
}
