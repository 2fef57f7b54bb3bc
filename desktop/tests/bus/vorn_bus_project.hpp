#pragma once

// A library-made Vorn working copy opened as a project of the page, with its real service, and
// the events the page saw.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <facilities/process/run.hpp>
#include <nlohmann/json.hpp>
#include <vorn/library_start.hpp>

#include "desktop/git_service_access.hpp"
#include "desktop/vorn_service_access.hpp"
#include "front_end.hpp"
#include "vorn_repo.hpp"

namespace desktop::test {

// The Vorn working copy's changed entries as a new process reads them (its status, the next
// operation after an open): one "path state=N staged=N" line each.
std::string vorn_changes_in_new_process(const std::filesystem::path& root);

// What a new process reads of the Vorn working copy at `root`, from the repository alone: the
// checked-out branch and its head, the head's parents, message and author, whether a merge is
// staged, the changed entries ("path state=N") and the branch names (sorted); `out` is all it
// printed.
struct Reread {
  std::string branch, head, parent, merge_parent, message, author;
  bool merging = false;
  std::vector<std::string> changes, listed;
  std::string out;
};
Reread reread_in_new_process(const std::filesystem::path& root);

// Opens the working copy at `root` as the Vorn project `id` under the identity "ann" / "Ann
// Lee"; its service. With `section_events`, the service's own section events go to `fe.events`
// as the desktop's listener sends them (the project id as payload). With `prompts`, the
// project's questions reach `fe.events` as "vcs://prompt" and wait for "respond_to_prompt";
// without, every question is answered "abort".
inline std::shared_ptr<qm2::vorn_service::VornProjectService> open_bus_vorn_project(
    FrontEnd& fe, const std::filesystem::path& root, const std::string& id,
    bool section_events = false, bool prompts = false) {
  VornProjectOpening opening;
  opening.root = root;
  opening.project = *facilities::text::parse_uuid(id);
  if (section_events) opening.app = fe.events;
  if (prompts) {
    auto [broker, queue] = PromptBroker::create();
    start_prompt_bridge(std::move(queue), opening.project, handle_prompt_sink(fe.events));
    opening.prompts = std::move(broker);
  }
  auto env = qm2::vorn_backend::new_vorn_environment();
  env->set_identity(qm2::vorn_backend::VornUser{"ann", std::string("Ann Lee")}, false);
  opening.environment = env;
  auto project = std::make_shared<ProjectService>();
  project->kind = ProjectKind::Vorn;
  project->vorn = open_vorn_service_for(opening);
  project->root = root;
  fe.state->open_projects.write()->insert_or_assign(opening.project, project);
  return project->vorn->vorn_service();
}
// The same of `repo`'s working copy.
inline std::shared_ptr<qm2::vorn_service::VornProjectService> open_bus_vorn_project(
    FrontEnd& fe, const qm2::vorn_backend::test::VornRepo& repo, const std::string& id,
    bool section_events = false, bool prompts = false) {
  return open_bus_vorn_project(fe, repo.root(), id, section_events, prompts);
}

// The emitted names, op:progress left out, with the progress values apart; every state event's
// payload must be null. With `project`, the state events carrying that id (the service's
// listener's) are kept apart in `sections`, in order.
struct SeenEvents {
  std::vector<std::string> names;
  std::vector<double> progress;
  std::vector<std::string> sections;
};
inline SeenEvents seen_events(const FrontEnd& fe, std::size_t from = 0,
                              const std::string& project = {}) {
  SeenEvents out;
  const auto all = fe.events->events();
  for (std::size_t i = from; i < all.size(); ++i) {
    const auto& e = all[i];
    if (!project.empty() && e.name.starts_with("vcs://state/") &&
        e.payload == nlohmann::json(project).dump()) {
      out.sections.push_back(e.name);
      continue;
    }
    if (e.name == "op:progress") {
      const auto update =
          nlohmann::json::parse(e.payload).value("update", nlohmann::json::object());
      if (update.contains("progress") && update["progress"].is_number())
        out.progress.push_back(update["progress"].get<double>());
      continue;
    }
    out.names.push_back(e.name);
    if (e.name.starts_with("vcs://state/")) {
      EXPECT_EQ(e.payload, "null") << e.name;
    }
  }
  return out;
}

// What one call showed the page: its answer, the questions it asked (each answered with the
// next reply; none left: "abort"), the events it emitted and the operation's progress texts.
struct Asked {
  Outcome out;
  std::vector<nlohmann::json> questions;
  std::vector<std::string> names;  // op:progress and vcs://prompt left out
  std::vector<std::string> descriptions;
  nlohmann::json started;  // the operation record of "op:started", null without one
};

inline Asked call_answering(FrontEnd& fe, const std::string& command, nlohmann::json args,
                            std::vector<std::string> replies = {}) {
  const std::size_t from = fe.events->events().size();
  auto call = std::async(std::launch::async, [&] { return fe.call(command, args); });
  Asked seen;
  std::size_t looked = from;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Answers each question as it comes, until the call has returned.
  for (;;) {
    const bool done = call.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
    const auto all = fe.events->events();
    for (; looked < all.size(); ++looked) {
      if (all[looked].name != "vcs://prompt") continue;
      const nlohmann::json question = nlohmann::json::parse(all[looked].payload);
      seen.questions.push_back(question);
      std::string reply = "abort";
      if (!replies.empty()) {
        reply = replies.front();
        replies.erase(replies.begin());
      }
      auto answered = fe.call(
          "respond_to_prompt",
          {{"projectId", question["projectId"]}, {"id", question["id"]}, {"response", reply}});
      EXPECT_TRUE(answered.ok) << answered.value.dump();
    }
    if (done) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << command << " gave no answer";
      break;
    }
  }
  seen.out = call.get();
  const auto all = fe.events->events();
  for (std::size_t i = from; i < all.size(); ++i) {
    const auto& e = all[i];
    if (e.name == "vcs://prompt") continue;
    if (e.name == "op:progress") {
      const nlohmann::json update =
          nlohmann::json::parse(e.payload).value("update", nlohmann::json::object());
      if (update.contains("description") && update["description"].is_string())
        seen.descriptions.push_back(update["description"].get<std::string>());
      continue;
    }
    if (e.name == "op:started") seen.started = nlohmann::json::parse(e.payload);
    if (e.name.starts_with("vcs://state/")) {
      EXPECT_EQ(e.payload, "null") << e.name;
    }
    seen.names.push_back(e.name);
  }
  return seen;
}

// A reader of a working copy in a new process: a test of the suite that runs only as the child
// of `read_in_child`. It starts the library as the program does, opens `root` as the project
// `id`, asks what `read` asks through `fe` and prints the answer on one "child-json " line.
inline void run_as_child_reader(const char* root, const std::string& id,
                                const std::function<nlohmann::json(FrontEnd& fe)>& read) {
  vorn::start_library();
  FrontEnd fe;
  VornProjectOpening opening;
  opening.root = root;
  opening.project = *facilities::text::parse_uuid(id);
  open_vorn_project(fe, opening);
  std::printf("child-json %s\n", read(fe).dump().c_str());
}

// Runs this test program as `cmd` says (the child's filter and environment), its Vorn calls in
// its own process whichever road the test took; the child's "child-json " line, or the text
// of its run when it printed none.
inline nlohmann::json read_in_child(facilities::process::Command cmd) {
  cmd.unset_env("VORN_USE_SERVICE");
  auto run = facilities::process::run(cmd);
  if (!run) return run.error().message;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("child-json ")) return nlohmann::json::parse(line.substr(11));
  return run->out + run->err;
}

}  // namespace desktop::test
