/*
 * Gives each test its own directory tree, environment and release server, and builds the
 * EnvironmentSetupService on top of them. The members set the environment and start the server;
 * the constructor body then makes the folders and writes a scenario file for each fake tool. A
 * test places fakes where they should be found, calls service(), and reads the tools' logs and the
 * folders afterwards. The service is built at its first use, so a test that needs other options
 * calls rebuild() instead.
 */
#pragma once

// A scratch machine for the environment setup suites: a home folder, a PATH
// of its own, a data and an application folder, the fake tools and the fake
// release server.

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "core/async/clock.h"
#include "fakes/fake_programs.h"
#include "fakes/in_memory_secret_storage.h"
#include "services/environment/environment_setup_service.h"
#include "services/store/credential_service.h"
#include "support/archive_builder.h"
#include "support/loop.h"
#include "support/release_server.h"

namespace harbright::test {

class EnvironmentSetupFixture : public ::testing::Test {
 protected:
  EnvironmentSetupFixture() {
    for (const char* dir : {"home", "home/.local/bin", "path-bin", "data", "app", "tmp", "outside"}) {
      std::filesystem::create_directories(scratch.file(dir));
    }
    writeScenario(uvScenario(), nlohmann::json{{"argLog", scratch.file("uv.log")}});
    writeScenario(serenaScenario(), nlohmann::json::object());
    writeScenario(tunnelScenario(), nlohmann::json{{"provisioningLog", scratch.file("tunnel.log")}});
  }

  std::string home() const { return scratch.file("home"); }
  std::string launcherDir() const { return scratch.file("home/.local/bin"); }
  std::string pathBin() const { return scratch.file("path-bin"); }
  std::string dataDir() const { return scratch.file("data"); }
  std::string appDir() const { return scratch.file("app"); }
  std::string tmpDir() const { return scratch.file("tmp"); }
  std::string uvScenario() const { return scratch.file("uv-scenario.json"); }
  std::string serenaScenario() const { return scratch.file("serena-scenario.json"); }
  std::string tunnelScenario() const { return scratch.file("tunnel-scenario.json"); }

  // Copies a fake (by its real name) to path, executable.
  std::string place(const std::string& fake, const std::string& path) {
    // copy_file does not create parent folders, so they are made first; a second call on the same
    // path replaces the earlier fake.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(fakeProgram(fake), path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // A launcher that cannot run at all.
  std::string placeBroken(const std::string& path) {
    // The file exists and is executable, yet starting it fails because the interpreter its first
    // line names is missing.
    writeFile(path, "#!/nonexistent/python\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  EnvironmentSetupService::Options options() {
    EnvironmentSetupService::Options o;
    o.releasesApiBase = server.base();
    o.packageIndexBase = server.base();
    o.architecture = "amd64";
    o.applicationDirectory = appDir();
    o.temporaryDirectory = tmpDir();
    return o;
  }
  // Builds the service once and then gives the same object. A later rebuild() destroys it, so a
  // reference kept from here must not be used after that.
  EnvironmentSetupService& service() {
    if (!_service) _service = std::make_unique<EnvironmentSetupService>(credentials, AppPaths(dataDir()), options());
    return *_service;
  }
  void rebuild(EnvironmentSetupService::Options o) {
    _service = std::make_unique<EnvironmentSetupService>(credentials, AppPaths(dataDir()), std::move(o));
  }

  // Parses one JSON value per line, skips blank lines and accepts a last line without a newline.
  // For {} newline newline [], end goes 2, 3, 6: the first and last give values, the middle is
  // empty. Malformed JSON throws.
  std::vector<nlohmann::json> logLines(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::string text = readFile(path);
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
  std::vector<std::vector<std::string>> uvRuns() {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : logLines(scratch.file("uv.log")))
      out.push_back(line["args"].get<std::vector<std::string>>());
    return out;
  }

  // lstat does not follow links, so a dangling symlink counts as existing.
  static bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
  }
  std::vector<std::string> tmpEntries() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(tmpDir())) out.push_back(entry.path().string());
    return out;
  }

  // Declared first because the initialisers below call scratch.file(); members are built in this
  // order and destroyed in reverse.
  TempDir scratch;
  ScopedEnv homeEnv{"HOME", scratch.file("home").c_str()};
  ScopedEnv userProfile{"USERPROFILE", nullptr};
  ScopedEnv uvToolBin{"UV_TOOL_BIN_DIR", nullptr};
  ScopedEnv localAppData{"LOCALAPPDATA", nullptr};
  ScopedEnv runtimeKey{"CONTROL_PLANE_API_KEY", nullptr};
  // path-bin comes first, so a fake placed there is found before a system program of the same
  // name. The launcher folder is not on this PATH.
  ScopedEnv pathEnv{"PATH", (scratch.file("path-bin") + ":/usr/bin:/bin").c_str()};
  ScopedEnv uvScenarioEnv{"FAKE_UV_SCENARIO", scratch.file("uv-scenario.json").c_str()};
  ScopedEnv serenaScenarioEnv{"FAKE_SERENA_SCENARIO", scratch.file("serena-scenario.json").c_str()};
  ScopedEnv tunnelScenarioEnv{"FAKE_TUNNEL_CLIENT_SCENARIO", scratch.file("tunnel-scenario.json").c_str()};
  ReleaseServer server{scratch.path()};
  InMemorySecretStorage storage;
  CredentialService credentials{AppPaths(scratch.file("data")), storage};

 private:
  // Declared last, so it is destroyed before the credentials, server and environment it was built
  // with.
  std::unique_ptr<EnvironmentSetupService> _service;
};

}  // namespace harbright::test
