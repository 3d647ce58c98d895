#pragma once

#include <cstdint>
#include <string>

#include "core/text/json.h"

namespace harbright {

// One tool as the environment scan found it.
class ToolStatus {
 public:
  struct Fields {
    std::string name;
    bool installed;
    std::string path;
    std::string version;
    std::string latestVersion;
    bool updateAvailable;
    std::string updateMessage;
    std::string message;

    bool operator==(const Fields&) const = default;
  };

  explicit ToolStatus(Fields fields) : _f(std::move(fields)) {}

  // Absent or null keys take their defaults; a value of the wrong kind throws
  // AppError, so the whole cached status is dropped.
  static ToolStatus fromJson(const Json& json);
  Json toJson() const;

  const Fields& fields() const { return _f; }
  const std::string& name() const { return _f.name; }
  bool installed() const { return _f.installed; }
  const std::string& path() const { return _f.path; }
  const std::string& version() const { return _f.version; }
  const std::string& latestVersion() const { return _f.latestVersion; }
  bool updateAvailable() const { return _f.updateAvailable; }
  const std::string& updateMessage() const { return _f.updateMessage; }
  const std::string& message() const { return _f.message; }

  // This status with the latest version, update flag and update message of
  // checked.
  ToolStatus withUpdateInfoOf(const ToolStatus& checked) const;

  bool operator==(const ToolStatus&) const = default;

 private:
  Fields _f;
};

// One environment scan; cached compactly in environment-status.json.
class EnvironmentStatus {
 public:
  struct Fields {
    ToolStatus uv;
    ToolStatus serena;
    ToolStatus tunnelClient;
    bool codexPluginInstalled;
    std::int64_t runtimeCredentialCount;
    std::string message;

    bool operator==(const Fields&) const = default;
  };

  explicit EnvironmentStatus(Fields fields) : _f(std::move(fields)) {}

  // A tool whose value is not an object reads from an empty object; any other
  // value of the wrong kind throws AppError.
  static EnvironmentStatus fromJson(const Json& json);
  Json toJson() const;

  const Fields& fields() const { return _f; }
  const ToolStatus& uv() const { return _f.uv; }
  const ToolStatus& serena() const { return _f.serena; }
  const ToolStatus& tunnelClient() const { return _f.tunnelClient; }
  bool codexPluginInstalled() const { return _f.codexPluginInstalled; }
  std::int64_t runtimeCredentialCount() const { return _f.runtimeCredentialCount; }
  const std::string& message() const { return _f.message; }

  // This scan's tools with the update information each tool has in checked.
  EnvironmentStatus withUpdateInfoOf(const EnvironmentStatus& checked) const;

  bool operator==(const EnvironmentStatus&) const = default;

 private:
  Fields _f;
};

}  // namespace harbright
