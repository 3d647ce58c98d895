/*
 * Implements the controller interface with plain data, so that views can be driven without any
 * real work behind them. Queries read public fields or look up answers by query name, while
 * operations append to one call log and mostly return a task held in a private queue. A test sets
 * fields, calls notify() to have listeners look again, checks the log, then finishes queued tasks
 * by operation name, oldest first. The two console tail operations can instead take their results
 * from scripts filled in beforehand. Writing a field directly informs nobody, so notify() has to
 * follow the change.
 */
#pragma once

// A controller for view tests: every field is settable, every call is
// recorded, and every asynchronous operation stays pending until the test
// completes (or fails) it by hand.  notify() calls the listeners as the
// controller does.

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "controllers/app_controller_view.h"
#include "controllers/change_notifier.h"
#include "core/async/completion.h"
#include "core/errors.h"

namespace harbright::test {

// The getters that return references hand out the fields themselves, so a caller that keeps such a
// reference sees later changes to the field, and the reference must not outlive this object.
class FakeAppController : public AppControllerView {
 public:
  // One entry of the call log. Entries are added when the operation is called, not when it
  // finishes, and completing or failing an operation leaves its entry in place.
  struct Call {
    std::string name;
    std::string detail;  // the arguments that tell calls apart, as text
  };

  // Settable state (initial values as the real controller's).
  ThemePreference theme = ThemePreference::system;
  AppLanguage lang = AppLanguage::english;
  std::optional<ManagerSnapshot> snap;
  // Set only by the test: pending operations do not turn it on and finishing them does not turn it
  // off.
  bool isBusy = false;
  std::string status = "Initializing manager...";
  std::string version = "0.1.0.65";
  UpdateStatus update{UpdateStatus::Fields{UpdatePhase::idle, "", std::nullopt, ""}};
  std::optional<EnvironmentStatus> environment;
  TokenUsageSnapshot tokens{TokenUsageSnapshot::Fields{0, {}, {}}};
  std::vector<RuntimeCredential> creds;
  bool launchAtLogin = false;
  std::string installId;
  bool visible = true, profilesActive = false, activityActive = false;
  bool applyBlocked = false;
  std::string applyBlockReason;
  std::vector<ProjectProfile> projects;
  // A project id missing here is reported as ProjectRuntime::initial(), so only projects in some
  // other state need an entry.
  std::map<std::string, ProjectRuntime> runtimesById;
  std::map<std::string, std::string> liveConsoles;  // by profile name
  // Answers of the can* and is* queries by query name; absent is false.
  std::map<std::string, bool> answers;
  // Per-project answers of the project queries: by query name, then by
  // project id; a project without one takes the answer above.
  std::map<std::string, std::map<std::string, bool>> projectAnswers;
  // Per-profile answers of the profile queries (can*Profile, isProfileBusy):
  // by query name, then by profile name; a profile without one takes the
  // answer above.
  std::map<std::string, std::map<std::string, bool>> profileAnswers;
  // Profiles whose busy key is set, by name: isProfileBusy answers true.
  std::set<std::string> busyKeys;
  // What observedProfileForProject gives, by project id.
  std::map<std::string, TunnelProfile> observedByProjectId;
  // Keyed by the name of the profile, not by project id; a profile without an entry has no linked
  // project.
  std::map<std::string, ProjectProfile> linkedByProfileName;  // linkedManagedProject answers
  // setThemePreference and setLanguage change the field and notify at once,
  // as the controller does before it saves the preference.
  bool applyPreferences = true;

  std::vector<Call> calls;

  // Scripted answers, taken one per call in order: a value answers at once,
  // an error fails at once, Scripted<T>{} stays pending (completed by hand).
  // With the script empty, calls stay pending.
  template <typename T>
  struct Scripted {
    // Leave both members empty for a call that stays pending. If both are set, the error wins,
    // because scripted() checks it first.
    std::optional<T> value;
    std::exception_ptr error;
  };
  // Used up from the front, one entry per primeProfileDetailedTail call whatever the profile. With
  // {true}, {} queued, the first call answers true at once, the second stays pending, and so does
  // every later call until more entries are added.
  std::deque<Scripted<bool>> primeAnswers;
  std::deque<Scripted<std::string>> pollAnswers;
  // Wraps a message as a std::runtime_error, ready for fail() or for the error of a scripted
  // answer.
  static std::exception_ptr failure(const std::string& message) {
    return std::make_exception_ptr(std::runtime_error(message));
  }

  // Calls the listeners, as one controller notification.
  void notify() { _notifier.notifyListeners(); }
  std::size_t listenerCount() const { return _notifier.listenerCount(); }

  // Counts logged calls whether or not they have finished. After two startProject calls of which
  // one was completed, callCount("startProject") is 2 while pendingCount() is 1.
  std::size_t callCount(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& call : calls) count += call.name == name ? 1 : 0;
    return count;
  }
  // The detail of the latest call of that name ("" when none).
  std::string lastDetail(const std::string& name) const {
    // Walks backwards because record() appends, so the first match is the newest. An empty result
    // can also come from a call recorded without a detail; callCount() tells the two apart.
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->name == name) return it->detail;
    }
    return "";
  }
  // Counts unfinished operations of all names together; scripted answers that were given at once
  // are never in this queue.
  std::size_t pendingCount() const { return _pending.size(); }

  // Completes the oldest pending call of that name; false when none is pending.
  bool complete(const std::string& name) { return finish(name, nullptr, nullptr); }
  // T must be exactly the result type of the named operation, since the value travels as an
  // untyped pointer and is cast back without a check. For pollProfileDetailedTail pass a
  // std::string, not a string literal, which would deduce const char*. Operations returning
  // Task<void> use the overload without a value, and that overload fits only them.
  template <typename T>
  bool complete(const std::string& name, T value) {
    // The pointer refers to this function's own parameter, which stays alive because finish() runs
    // the completion before returning.
    return finish(name, &value, nullptr);
  }
  // Works for an operation of any result type, as the error is looked at before the value. The
  // error must not be null: a null one would be taken as success with no value.
  bool fail(const std::string& name, std::exception_ptr error) { return finish(name, nullptr, error); }
  // The program always answers a console's tail calls: one still pending
  // when the fake goes fails as cancelled, so the console's coroutine ends
  // (touching nothing of a console already gone) instead of staying
  // suspended for good.
  ~FakeAppController() override {
    // The entries are moved out before any is finished, because finishing one may run waiting code
    // that calls this object again and changes the queue under the iterator. Pending operations of
    // other names are dropped without being finished; a test that needs their waits to end calls
    // failPending() first.
    std::deque<Pending> tail;
    for (auto it = _pending.begin(); it != _pending.end();) {
      if (it->name == "primeProfileDetailedTail" || it->name == "pollProfileDetailedTail") {
        tail.push_back(std::move(*it));
        it = _pending.erase(it);
      } else {
        ++it;
      }
    }
    // Runs in the destructor body, while the log, the fields and the queue still exist for code
    // that resumes here.
    for (auto& entry : tail) entry.finish(nullptr, std::make_exception_ptr(CancelledError()));
  }

  // Fails every call still pending, oldest first, as cancelled: a wait that
  // never ends keeps its coroutine suspended for good.
  void failPending() {
    // The queue is tested again on each round, so operations started in response to a cancellation
    // are failed too. Each entry leaves the queue before it is finished, which keeps the queue
    // consistent if that code calls back in.
    while (!_pending.empty()) {
      auto entry = std::move(_pending.front());
      _pending.pop_front();
      entry.finish(nullptr, std::make_exception_ptr(CancelledError()));
    }
  }

  // AppControllerView.
  ThemePreference themePreference() const override { return theme; }
  AppLanguage language() const override { return lang; }
  const std::optional<ManagerSnapshot>& snapshot() const override { return snap; }
  bool busy() const override { return isBusy; }
  const std::string& statusMessage() const override { return status; }
  const std::string& appVersion() const override { return version; }
  const UpdateStatus& updateStatus() const override { return update; }
  const std::optional<EnvironmentStatus>& environmentStatus() const override { return environment; }
  const TokenUsageSnapshot& tokenUsageSnapshot() const override { return tokens; }
  const std::vector<RuntimeCredential>& credentials() const override { return creds; }
  bool launchAtLoginEnabled() const override { return launchAtLogin; }
  const std::string& installationId() const override { return installId; }
  bool windowVisible() const override { return visible; }
  bool profilesPageActive() const override { return profilesActive; }
  bool activityPageActive() const override { return activityActive; }

  bool updateApplyBlocked() const override { return applyBlocked; }
  std::string updateApplyBlockReason() const override { return applyBlockReason; }
  const std::vector<ProjectProfile>& effectiveProjects() const override { return projects; }
  ProjectRuntime runtimeFor(const ProjectProfile& project) const override {
    auto it = runtimesById.find(project.id());
    return it == runtimesById.end() ? ProjectRuntime::initial() : it->second;
  }
  // The yes-or-no queries for projects and profiles go through answer() with their own method name
  // as the key. A misspelled key in the answer maps is not reported; the query just falls back to
  // the general answer or to false.
  bool isManagedProject(const ProjectProfile& p) const override { return answer("isManagedProject", p); }
  bool isDiscoveredProject(const ProjectProfile& p) const override { return answer("isDiscoveredProject", p); }
  std::optional<TunnelProfile> observedProfileForProject(const ProjectProfile& p) const override {
    auto it = observedByProjectId.find(p.id());
    if (it == observedByProjectId.end()) return std::nullopt;
    return it->second;
  }
  bool isProjectBusy(const ProjectProfile& p) const override { return answer("isProjectBusy", p); }
  bool isProfileBusy(const TunnelProfile& p) const override {
    // A name in busyKeys outweighs the answer maps: even with
    // profileAnswers["isProfileBusy"][name] set to false, the result is true.
    return busyKeys.count(p.name()) > 0 || answer("isProfileBusy", p);
  }
  bool canStartAllProjects() const override { return answer("canStartAllProjects"); }
  bool canStopAllProjects() const override { return answer("canStopAllProjects"); }
  bool canStartProject(const ProjectProfile& p) const override { return answer("canStartProject", p); }
  bool canStopProject(const ProjectProfile& p) const override { return answer("canStopProject", p); }
  bool canRestartProject(const ProjectProfile& p) const override { return answer("canRestartProject", p); }
  bool canEditProject(const ProjectProfile& p) const override { return answer("canEditProject", p); }
  bool canRemoveProject(const ProjectProfile& p) const override { return answer("canRemoveProject", p); }
  bool canStartProfile(const TunnelProfile& p) const override { return answer("canStartProfile", p); }
  bool canStopProfile(const TunnelProfile& p) const override { return answer("canStopProfile", p); }
  bool canRestartProfile(const TunnelProfile& p) const override { return answer("canRestartProfile", p); }
  std::string profileProjectPath(const TunnelProfile& profile) const override { return profile.projectPath(); }
  std::optional<ProjectProfile> linkedManagedProject(const TunnelProfile& profile) const override {
    auto it = linkedByProfileName.find(profile.name());
    if (it == linkedByProfileName.end()) return std::nullopt;
    return it->second;
  }
  const std::string& profileLiveConsole(const TunnelProfile& profile) const override {
    // The result is a reference, so the empty case needs a string that outlives the call; a local
    // one would dangle.
    static const std::string none;
    auto it = liveConsoles.find(profile.name());
    return it == liveConsoles.end() ? none : it->second;
  }
  // Joins the profile's own text and the live text with one newline, and only when both are
  // present. "a" and "b" give "a\nb", while "a" and an empty live text give "a" with no trailing
  // newline.
  std::string profileConsole(const TunnelProfile& profile) const override {
    std::string own = profile.consoleText();
    std::string live = profileLiveConsole(profile);
    if (live.empty()) return own;
    if (own.empty()) return live;
    return own + "\n" + live;
  }

  // The order is window, activity page, profiles page, and the recorded detail follows it:
  // "true,false,true" means the window is shown with the profiles page active. Listeners are not
  // called.
  void setUiMode(bool windowShown, bool activityPageShown, bool profilesPageShown) override {
    visible = windowShown;
    activityActive = activityPageShown;
    profilesActive = profilesPageShown;
    record("setUiMode", flag(windowShown) + "," + flag(activityPageShown) + "," + flag(profilesPageShown));
  }

  Task<void> refreshRuntime(Notify notify) override { return pending<void>("refreshRuntime", flag(notify)); }
  Task<void> refreshAll() override { return pending<void>("refreshAll"); }
  Task<void> refreshEstimatedAiTokens() override { return pending<void>("refreshEstimatedAiTokens"); }
  Task<void> refreshCredentials(Notify notify) override { return pending<void>("refreshCredentials", flag(notify)); }
  Task<void> startAllProjects() override { return pending<void>("startAllProjects"); }
  Task<void> stopAllProjects() override { return pending<void>("stopAllProjects"); }
  Task<void> startProject(ProjectProfile p) override { return pending<void>("startProject", p.id()); }
  Task<void> stopProject(ProjectProfile p) override { return pending<void>("stopProject", p.id()); }
  Task<void> restartProject(ProjectProfile p) override { return pending<void>("restartProject", p.id()); }
  Task<void> saveProject(ProjectProfile p) override {
    // Kept whole because the log holds only the id. It is stored when the call is made, so a test
    // can inspect it while the save is still pending.
    lastSavedProject = p;
    return pending<void>("saveProject", p.id());
  }
  Task<void> removeProject(ProjectProfile p) override { return pending<void>("removeProject", p.id()); }
  Task<bool> saveProjectLanguages(std::optional<std::vector<std::string>> languages, std::string name,
                                  std::string folder) override {
    // Assigning a nullopt argument still fills the outer optional, which is what separates a call
    // asking for automatic detection from no call at all.
    lastSavedLanguages = languages;
    return pending<bool>("saveProjectLanguages", name + "|" + folder);
  }
  Task<std::vector<std::string>> loadProjectLanguages(std::string folder) override {
    return pending<std::vector<std::string>>("loadProjectLanguages", folder);
  }
  Task<bool> provisionProject(ProvisionRequest request) override {
    lastProvisionRequest = request;
    return pending<bool>("provisionProject", request.projectName);
  }
  Task<void> startProfile(TunnelProfile p) override { return pending<void>("startProfile", p.name()); }
  Task<void> stopProfile(TunnelProfile p) override { return pending<void>("stopProfile", p.name()); }
  Task<void> restartProfile(TunnelProfile p) override { return pending<void>("restartProfile", p.name()); }
  Task<std::string> doctorProfile(TunnelProfile p) override { return pending<std::string>("doctorProfile", p.name()); }
  Task<bool> saveProfileYaml(TunnelProfile p, std::string yaml) override {
    return pending<bool>("saveProfileYaml", p.name() + "|" + yaml);
  }
  Task<void> saveProfileConfiguration(bool applyNow, std::optional<std::string> credentialId,
                                      ProfileConfigurationEdit edit, TunnelProfile p, std::string path) override {
    // The joined text below writes a missing credential id and an empty one alike, and carries
    // only the name from the edit. Checks that depend on either difference need this copy.
    lastProfileConfiguration = ProfileConfigurationCall{applyNow, credentialId, edit, p, path};
    return pending<void>("saveProfileConfiguration", flag(applyNow) + "|" + credentialId.value_or("") + "|" +
                                                         edit.profileName + "|" + p.name() + "|" + path);
  }
  Task<void> openProfileUi(TunnelProfile p) override { return pending<void>("openProfileUi", p.name()); }
  Task<void> openProfileFile(TunnelProfile p) override { return pending<void>("openProfileFile", p.name()); }
  // Unlike the other operations, this one and the poll below consult a script first and become
  // pending only when it is empty or its next entry is blank.
  Task<bool> primeProfileDetailedTail(TunnelProfile p) override {
    return scripted<bool>(primeAnswers, "primeProfileDetailedTail", p.name());
  }
  Task<std::string> pollProfileDetailedTail(TunnelProfile p) override {
    return scripted<std::string>(pollAnswers, "pollProfileDetailedTail", p.name());
  }
  Task<void> saveCredential(std::string name, std::string platform, std::string) override {
    return pending<void>("saveCredential", name + "|" + platform);  // never the secret
  }
  Task<void> deleteCredential(RuntimeCredential c) override { return pending<void>("deleteCredential", c.id()); }
  Task<void> setStartupEnabled(bool enabled) override { return pending<void>("setStartupEnabled", flag(enabled)); }
  Task<void> setThemePreference(ThemePreference preference) override {
    // The call is logged and queued before the field changes and listeners run, so a listener
    // already finds it in the log and could even complete it. With applyPreferences off, the field
    // keeps its old value and completing the task does not change it either.
    auto task = pending<void>("setThemePreference", std::string(ThemePreferenceLabel::name(preference)));
    if (applyPreferences) {
      theme = preference;
      notify();
    }
    return task;
  }
  Task<void> setLanguage(AppLanguage language) override {
    // Same order as in setThemePreference: queued first, then the field, then the listeners, with
    // the task still pending afterwards.
    auto task = pending<void>("setLanguage", std::string(AppLanguageInfo::code(language)));
    if (applyPreferences) {
      lang = language;
      notify();
    }
    return task;
  }
  Task<void> scanEnvironment(EnvironmentScan scan) override {
    return pending<void>("scanEnvironment", flag(scan.checkUpdates) + "," + flag(scan.notify));
  }
  Task<void> refreshEnvironmentWithUpdates() override { return pending<void>("refreshEnvironmentWithUpdates"); }
  Task<void> installOrUpdateUv() override { return pending<void>("installOrUpdateUv"); }
  Task<void> installOrUpdateSerena() override { return pending<void>("installOrUpdateSerena"); }
  Task<void> installOrUpdateTunnelClient() override { return pending<void>("installOrUpdateTunnelClient"); }
  Task<ToolUninstallReport> uninstallUv() override { return pending<ToolUninstallReport>("uninstallUv"); }
  Task<ToolUninstallReport> uninstallSerena() override { return pending<ToolUninstallReport>("uninstallSerena"); }
  Task<ToolUninstallReport> uninstallTunnelClient() override {
    return pending<ToolUninstallReport>("uninstallTunnelClient");
  }
  Task<bool> installMissingRequiredTools() override { return pending<bool>("installMissingRequiredTools"); }
  Task<bool> runStartupToolPreflight() override { return pending<bool>("runStartupToolPreflight"); }
  Task<void> checkForUpdates(bool autoDownload) override {
    return pending<void>("checkForUpdates", flag(autoDownload));
  }
  Task<void> downloadUpdate() override { return pending<void>("downloadUpdate"); }
  Task<void> applyReadyUpdate() override { return pending<void>("applyReadyUpdate"); }
  Task<std::optional<std::string>> pickDirectory() override {
    return pending<std::optional<std::string>>("pickDirectory");
  }
  Task<void> openChatGptApps() override { return pending<void>("openChatGptApps"); }
  Task<void> openTunnels() override { return pending<void>("openTunnels"); }
  Task<void> openRuntimeKeys() override { return pending<void>("openRuntimeKeys"); }
  Task<void> openTunnelClientWebsite() override { return pending<void>("openTunnelClientWebsite"); }
  Task<void> openSerenaDocs() override { return pending<void>("openSerenaDocs"); }
  Task<void> openUvDocs() override { return pending<void>("openUvDocs"); }

  Subscription addListener(std::function<void()> listener) override {
    return _notifier.addListener(std::move(listener));
  }

  // The arguments of the last saveProfileConfiguration, whole.
  struct ProfileConfigurationCall {
    // Mirrors the parameters in their order, which the brace initialisation in
    // saveProfileConfiguration relies on; adding or moving a field means changing that line as
    // well.
    bool applyNow;
    std::optional<std::string> credentialId;
    ProfileConfigurationEdit edit;
    TunnelProfile profile;
    std::string projectPath;
  };
  // These hold the latest call only, each one overwriting the previous, and they stay set after
  // the operation has finished.
  std::optional<ProfileConfigurationCall> lastProfileConfiguration;
  std::optional<ProvisionRequest> lastProvisionRequest;
  std::optional<ProjectProfile> lastSavedProject;
  // The languages of the last saveProjectLanguages (outer none: no call yet;
  // inner none: automatic detection).
  std::optional<std::optional<std::vector<std::string>>> lastSavedLanguages;

 private:
  // One unfinished operation. The result type is erased so that operations with different results
  // can share one queue; only the closure made in pending() still knows T.
  struct Pending {
    std::string name;
    // Takes a pointer to the result and an error. A non-null error decides the outcome; otherwise
    // the pointer must refer to a T, or is ignored when T is void.
    std::function<void(const void*, std::exception_ptr)> finish;
  };

  static std::string flag(bool value) { return value ? "true" : "false"; }
  static std::string flag(Notify notify) { return flag(notify == Notify::yes); }
  bool answer(const std::string& name) const {
    auto it = answers.find(name);
    return it != answers.end() && it->second;
  }
  // The most specific answer wins, even when it is false. With answers["canStartProject"] true and
  // projectAnswers["canStartProject"]["p1"] false, project p1 gets false and the others get true.
  bool answer(const std::string& name, const ProjectProfile& project) const {
    if (auto byQuery = projectAnswers.find(name); byQuery != projectAnswers.end()) {
      if (auto it = byQuery->second.find(project.id()); it != byQuery->second.end()) return it->second;
    }
    return answer(name);
  }
  // Same fallback as for projects, but keyed by the profile's name, so profiles sharing a name
  // share their answer.
  bool answer(const std::string& name, const TunnelProfile& profile) const {
    if (auto byQuery = profileAnswers.find(name); byQuery != profileAnswers.end()) {
      if (auto it = byQuery->second.find(profile.name()); it != byQuery->second.end()) return it->second;
    }
    return answer(name);
  }
  void record(std::string name, std::string detail = "") { calls.push_back({std::move(name), std::move(detail)}); }

  template <typename T>
  Task<T> pending(std::string name, std::string detail = "") {
    // The name is copied here, not moved, because the queue entry below needs it too.
    record(name, std::move(detail));
    Completion<T> completion;
    // The closure keeps its own copy of the completion, so the task returned below can be finished
    // long after this function has ended. Appending at the back is what makes the oldest call come
    // first in finish() and failPending().
    _pending.push_back({std::move(name), [completion](const void* value, std::exception_ptr error) mutable {
                          if (error) {
                            completion.fail(error);
                          } else if constexpr (std::is_void_v<T>) {
                            completion.complete();
                          } else {
                            // Reached only without an error, and then the pointer must not be
                            // null: complete() with no value is not valid for an operation that
                            // returns something.
                            completion.complete(*static_cast<const T*>(value));
                          }
                        }});
    return completion.task();
  }

  template <typename T>
  Task<T> scripted(std::deque<Scripted<T>>& script, std::string name, std::string detail) {
    // Both routes into pending() leave the logging to it, so each call is recorded once; only the
    // immediate answers record here.
    if (script.empty()) return pending<T>(std::move(name), std::move(detail));
    Scripted<T> next = std::move(script.front());
    // The entry is removed before it is examined, so a blank one is used up as well and makes just
    // this one call stay pending.
    script.pop_front();
    if (!next.value && !next.error) return pending<T>(std::move(name), std::move(detail));
    record(std::move(name), std::move(detail));
    if (next.error) return Task<T>::fromError(next.error);
    return Task<T>::fromValue(std::move(*next.value));
  }

  bool finish(const std::string& name, const void* value, std::exception_ptr error) {
    // Searches from the front, so with startProject pending for "a" and then "b", the first
    // complete("startProject") finishes the one for "a". Only the name is compared; the detail
    // cannot be used to pick a call.
    for (auto it = _pending.begin(); it != _pending.end(); ++it) {
      if (it->name != name) continue;
      // Moved out and erased before it is finished, since finishing may resume a coroutine that
      // queues another operation, and that would invalidate the iterator.
      auto entry = std::move(*it);
      _pending.erase(it);
      entry.finish(value, error);
      return true;
    }
    return false;
  }

  // Shared by notify(), addListener() and listenerCount(), so the count covers exactly the
  // listeners that a notification goes to.
  ChangeNotifier _notifier;
  std::deque<Pending> _pending;
};

}  // namespace harbright::test
