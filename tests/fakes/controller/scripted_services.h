/*
 * Lets a test drive a controller through prepared results and then check what the controller asked
 * for. A typical method adds a line to the shared CallLog and then takes the next step from its
 * own Scripted queue. ScriptedControllerServices builds the log first and the fakes on a reference
 * to it, keeps raw pointers for the test, and gives up ownership through bundle().
 * ScriptedEnvironment passes tool installs and removals on to ScriptedToolSetup, which also runs
 * the callbacks it is handed. Nothing here takes a lock, so the log and the queues must be used
 * from one thread.
 */
#pragma once

// Scripted stand-ins for every service the application controller owns.
// All of them write to one call log, each line "<virtual ms> <service>.<call>
// [details]", so a test asserts the order across services and the time of
// each call.  Results are queued per call (a value, an error, or a call held
// open by a Completion until the test settles it); an empty queue gives the
// call's fallback.

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "controllers/controller_services.h"
#include "core/async/completion.h"
#include "core/errors.h"
#include "core/text/text.h"

namespace harbright::test {

// Lists calls in the order they arrive. It keeps a reference to the clock, which therefore has to
// outlive the log.
class CallLog {
 public:
  // Times count from the log's construction, not from the clock's own zero; clear() does not move
  // this origin.
  explicit CallLog(Clock& clock) : _clock(clock), _origin(clock.monotonicNow()) {}

  void add(const std::string& call) {
    // The cast drops fractions, so a call 1.9 ms after the origin is logged with 1.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(_clock.monotonicNow() - _origin).count();
    _entries.push_back(std::to_string(ms) + " " + call);
    if (_mirror) _mirror->push_back(call);
  }
  // Also appends every call, without its time, to another log (so that the
  // order against other fakes can be asserted).
  void mirrorTo(std::shared_ptr<std::vector<std::string>> other) { _mirror = std::move(other); }
  // "<ms> <call>" lines.
  const std::vector<std::string>& entries() const { return _entries; }
  // The lines whose call starts with prefix (ms kept).
  std::vector<std::string> matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& entry : _entries) {
      // The first space ends the time; later ones belong to the call. In "120 store.load" it is at
      // 3, so the prefix is compared from position 4.
      auto space = entry.find(' ');
      if (entry.compare(space + 1, prefix.size(), prefix) == 0) out.push_back(entry);
    }
    return out;
  }
  // The calls without their times.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& entry : _entries) out.push_back(entry.substr(entry.find(' ') + 1));
    return out;
  }
  // Counts by prefix, so "profiles.start" also counts "profiles.startMonitoring". End the prefix
  // with a space to count just the calls of that name that log details.
  std::size_t count(const std::string& prefix) const { return matching(prefix).size(); }
  // Leaves the mirror alone, so calls copied there earlier remain.
  void clear() { _entries.clear(); }

 private:
  Clock& _clock;
  std::chrono::steady_clock::time_point _origin;
  std::vector<std::string> _entries;
  std::shared_ptr<std::vector<std::string>> _mirror;
};

// One scripted asynchronous call.
template <typename T>
class Scripted {
 public:
  // The fallback is copied for each call that finds the queue empty, so it is never used up and T
  // has to be copyable.
  explicit Scripted(T fallback) : _fallback(std::move(fallback)) {}

  // Values, errors and held calls share one queue, so the order in which a test adds them is the
  // order in which the calls receive them.
  void answer(T value) { _queue.emplace_back(std::move(value)); }
  void fail(std::exception_ptr error) { _queue.emplace_back(std::move(error)); }
  template <typename E>
  void failWith(E error) {
    // The exception is stored with the static type E, so passing a derived error through a base
    // reference would lose the derived part.
    fail(std::make_exception_ptr(std::move(error)));
  }
  // The next call stays open until the returned completion is settled.
  Completion<T> hold() {
    // The queue keeps one copy of the completion and the test gets the other. Settling the test's
    // copy finishes the task that next() hands out from the queued one.
    Completion<T> completion;
    _queue.emplace_back(completion);
    return completion;
  }
  // Steps already queued still come first; the new value shows once the queue is empty.
  void setFallback(T value) { _fallback = std::move(value); }

  // Uses up one step per call. After answer(1) and fail(error), three calls give 1, then the
  // error, then the fallback. The step is taken when the method is called, not when its task is
  // awaited.
  Task<T> next() {
    if (_queue.empty()) return Task<T>::fromValue(_fallback);
    // Moved out before pop_front, which destroys the queue's element.
    auto step = std::move(_queue.front());
    _queue.pop_front();
    if (auto* value = std::get_if<T>(&step)) return Task<T>::fromValue(std::move(*value));
    if (auto* error = std::get_if<std::exception_ptr>(&step)) return Task<T>::fromError(*error);
    return std::get<Completion<T>>(step).task();
  }

 private:
  T _fallback;
  std::deque<std::variant<T, std::exception_ptr, Completion<T>>> _queue;
};

// A variant cannot hold void, so this version has no answer() and no fallback: an empty queue
// already means success. To let one call succeed ahead of a failing one, queue a hold() before the
// failure and settle it.
template <>
class Scripted<void> {
 public:
  Scripted() = default;
  void fail(std::exception_ptr error) { _queue.emplace_back(std::move(error)); }
  template <typename E>
  void failWith(E error) {
    fail(std::make_exception_ptr(std::move(error)));
  }
  Completion<void> hold() {
    Completion<void> completion;
    _queue.emplace_back(completion);
    return completion;
  }
  Task<void> next() {
    if (_queue.empty()) return completedTask();
    auto step = std::move(_queue.front());
    _queue.pop_front();
    if (auto* error = std::get_if<std::exception_ptr>(&step)) return Task<void>::fromError(*error);
    return std::get<Completion<void>>(step).task();
  }

 private:
  std::deque<std::variant<std::exception_ptr, Completion<void>>> _queue;
};

// Builds a status in which no field but the message varies, so a test can tell by the message
// which scripted scan reached the controller.
inline EnvironmentStatus scriptedEnvironmentStatus(const std::string& message) {
  auto tool = [](const std::string& name) {
    // Fields is filled by position, so this list has to follow the order in which its members are
    // declared.
    return ToolStatus(ToolStatus::Fields{name, false, "", "", "", false, "", ""});
  };
  return EnvironmentStatus(
      EnvironmentStatus::Fields{tool("uv"), tool("Serena Agent"), tool("tunnel-client"), false, 0, message});
}

// Derives the total from the parts so the two always agree: {a: 3, b: 4} gives 7. The sum is done
// before the map is moved into the snapshot.
inline TokenUsageSnapshot scriptedTokens(std::map<std::string, int64_t> byProfile) {
  int64_t total = 0;
  for (const auto& [name, tokens] : byProfile) total += tokens;
  return TokenUsageSnapshot(TokenUsageSnapshot::Fields{total, std::move(byProfile), {}});
}

// Stands in for the application shell and keeps the tray callbacks, so a test can start or stop
// everything as the tray would.
class ScriptedLifecycle : public ControllerLifecycle {
 public:
  explicit ScriptedLifecycle(CallLog& log) : _log(log) {}
  void setTrayActions(std::function<Task<void>()> onStartAll, std::function<Task<void>()> onStopAll) override {
    _log.add("lifecycle.setTrayActions");
    // Both stay empty until the controller sets them, and calling an empty std::function throws,
    // so a test has to let the controller get this far first.
    startAll = std::move(onStartAll);
    stopAll = std::move(onStopAll);
  }
  Task<void> updateProcessActionAvailability(bool canStartAll, bool canStopAll) override {
    // The two flags are logged as two digits, start before stop: "10" means that starting is
    // possible and stopping is not.
    _log.add(std::string("lifecycle.updateProcessActionAvailability ") + (canStartAll ? "1" : "0") +
             (canStopAll ? "1" : "0"));
    return completedTask();
  }
  Task<void> exitApplication() override {
    _log.add("lifecycle.exitApplication");
    return exits.next();
  }
  Scripted<void> exits;
  std::function<Task<void>()> startAll;
  std::function<Task<void>()> stopAll;

  // Notices: each is recorded, then answered by `notifications` (an error,
  // a held call); showThrows throws before giving a task.
  struct Notice {
    std::string title;
    std::string body;
    NotificationKind kind;
    bool operator==(const Notice&) const = default;
  };
  Task<void> showNotification(std::string title, std::string body, NotificationKind kind) override {
    // The line is built before title and body are moved into the notice, as they may be empty
    // afterwards.
    _log.add("lifecycle.showNotification " + title + " | " + body);
    notices.push_back(Notice{std::move(title), std::move(body), kind});
    // Comes after the recording, so a notice that fails in this way still appears in the log and
    // in notices.
    if (showThrows) throw StateError("The notification could not be shown.");
    return notifications.next();
  }
  std::vector<Notice> notices;
  Scripted<void> notifications;
  bool showThrows = false;

 private:
  CallLog& _log;
};

// Answers project loads from a script and runs real changes on the result. It does not feed saved
// lists back: what a later load returns is still up to loads.
class ScriptedStore : public ControllerProjectStore {
 public:
  explicit ScriptedStore(CallLog& log) : _log(log) {}
  Task<std::vector<ProjectProfile>> load() override {
    _log.add("store.load");
    return loads.next();
  }
  std::string dataDirectory() const override { return "/data/HarbrightDesktop"; }
  Scripted<std::vector<ProjectProfile>> loads{{}};

  // --- refresh: an update loads through `loads`, applies the change and
  // records the result in `saved`; updateError fails the next update ---
  Task<std::vector<ProjectProfile>> update(ProjectStore::Change change) override {
    _log.add("store.update");
    // Draws from the same queue as load(), so a step meant for one may be taken by the other if
    // the calls come in a different order. With nothing queued, the change starts from the
    // fallback, an empty list unless the test replaced it.
    return _update(loads.next(), std::move(change));
  }
  std::vector<std::vector<ProjectProfile>> saved;
  std::exception_ptr updateError;

 private:
  // Takes its arguments by value because a coroutine can outlive the call that started it, and
  // references to the caller's locals would then dangle.
  Task<std::vector<ProjectProfile>> _update(Task<std::vector<ProjectProfile>> loaded, ProjectStore::Change change) {
    // A failed load throws here, before the change runs, and leaves updateError set for a later
    // update.
    std::vector<ProjectProfile> projects = co_await loaded;
    std::vector<ProjectProfile> changed = change(std::move(projects));
    // The change has already run at this point, so a failing update calls it but records nothing
    // in saved. The exchange clears the error, which therefore hits one update.
    if (auto error = std::exchange(updateError, nullptr)) std::rethrow_exception(error);
    saved.push_back(changed);
    co_return changed;
  }

  CallLog& _log;
};

class ScriptedCredentials : public ControllerCredentials {
 public:
  explicit ScriptedCredentials(CallLog& log) : _log(log) {}
  Task<std::vector<RuntimeCredential>> list() override {
    _log.add("credentials.list");
    return lists.next();
  }
  // --- user operations ---
  Task<RuntimeCredential> save(std::string platform, std::string name, std::string secret) override {
    // Logs the length of the secret in place of its text: a secret "abc" shows as 3.
    _log.add("credentials.save " + platform + " " + name + " " + std::to_string(secret.size()));
    return saves.next();
  }
  Task<void> deleteCredential(std::string id) override {
    _log.add("credentials.delete " + id);
    return deletes.next();
  }
  // The answer does not follow the arguments: unless a test queues another, each save gives this
  // credential, whatever platform and name were asked for.
  Scripted<RuntimeCredential> saves{RuntimeCredential("saved-1", "OpenAI", "Key", "sk-...", false, true)};
  Scripted<void> deletes;
  Scripted<std::vector<RuntimeCredential>> lists{{}};

 private:
  CallLog& _log;
};

// The switch and its reading are scripted separately: setEnabled(true) does not change what
// isEnabled answers, so a test that needs them to agree has to set reads itself.
class ScriptedStartup : public ControllerStartup {
 public:
  explicit ScriptedStartup(CallLog& log) : _log(log) {}
  Task<bool> repairIfEnabled() override {
    _log.add("startup.repairIfEnabled");
    return repairs.next();
  }
  // --- user operations ---
  Task<void> setEnabled(bool enabled) override {
    _log.add(std::string("startup.setEnabled ") + (enabled ? "1" : "0"));
    return sets.next();
  }
  Task<bool> isEnabled() override {
    _log.add("startup.isEnabled");
    return reads.next();
  }
  Scripted<void> sets;
  Scripted<bool> reads{false};
  Scripted<bool> repairs{false};

 private:
  CallLog& _log;
};

// Unlike the fakes that are purely scripted, this one holds state: a saved theme or language is
// what the next load returns.
class ScriptedPreferences : public ControllerPreferences {
 public:
  explicit ScriptedPreferences(CallLog& log) : _log(log) {}
  ThemePreference loadTheme() const override {
    _log.add("preferences.loadTheme");
    return theme;
  }
  AppLanguage loadLanguage() const override {
    _log.add("preferences.loadLanguage");
    return language;
  }
  Task<void> saveTheme(ThemePreference preference) override {
    _log.add("preferences.saveTheme");
    // Stored before the outcome is known, so a save scripted to fail or to stay open still changes
    // what loadTheme returns.
    theme = preference;
    return saves.next();
  }
  Task<void> saveLanguage(AppLanguage language) override {
    _log.add("preferences.saveLanguage");
    // The parameter hides the member of the same name, so this-> is needed to reach it.
    this->language = language;
    return saves.next();
  }
  ThemePreference theme = ThemePreference::system;
  AppLanguage language = AppLanguage::english;
  // Shared by both saves: a queued step goes to whichever of saveTheme and saveLanguage is called
  // first.
  Scripted<void> saves;

 private:
  CallLog& _log;
};

class ScriptedTokenUsage : public ControllerTokenUsage {
 public:
  explicit ScriptedTokenUsage(CallLog& log) : _log(log) {}
  TokenUsageSnapshot bindCached(const std::string& installationId) override {
    _log.add("tokenUsage.bindCached " + installationId);
    // Thrown at the call itself, as there is no task to carry it. It is not cleared, so later
    // calls fail too until the test resets it.
    if (bindError) std::rethrow_exception(bindError);
    return bound;
  }
  // The snapshot of the recorded totals, unless `records` holds a step (an
  // error, a held call).
  Task<TokenUsageSnapshot> recordSessionUsage(std::map<std::string, int64_t> sessionTotals) override {
    _log.add("tokenUsage.recordSessionUsage");
    // Set before next(), so with an empty queue the answer reflects the totals just passed in: {a:
    // 3, b: 4} comes back with a total of 7. A queued step still takes precedence.
    records.setFallback(scriptedTokens(std::move(sessionTotals)));
    return records.next();
  }
  Task<TokenUsageSnapshot> refreshFromServer() override {
    _log.add("tokenUsage.refreshFromServer");
    return refreshes.next();
  }
  Task<void> syncNow() override {
    _log.add("tokenUsage.syncNow");
    return syncs.next();
  }
  TokenUsageSnapshot bound = scriptedTokens({});
  std::exception_ptr bindError;
  Scripted<TokenUsageSnapshot> refreshes{scriptedTokens({})};
  Scripted<void> syncs;
  Scripted<TokenUsageSnapshot> records{scriptedTokens({})};

 private:
  CallLog& _log;
};

class ScriptedIdentity : public ControllerInstallationIdentity {
 public:
  explicit ScriptedIdentity(CallLog& log) : _log(log) {}
  Task<std::string> getOrCreate() override {
    _log.add("identity.getOrCreate");
    return ids.next();
  }
  // The fallback is never used up, so repeated calls see the same id, as they would with a stored
  // identity.
  Scripted<std::string> ids{"installation-1"};

 private:
  CallLog& _log;
};

// Covers the tunnel profile service. Operations that return a profile go through _answer, which
// gives back the profile they received, or for updateConfiguration one built from the update,
// unless a test has queued something else.
class ScriptedProfiles : public ControllerTunnelProfiles {
 public:
  explicit ScriptedProfiles(CallLog& log) : _log(log) {}
  Task<TunnelObserverResult> discover() override {
    _log.add("profiles.discover");
    return discoveries.next();
  }
  // Hands out the public member by reference, so events a test sends through console reach the
  // controller's subscription.
  EventStream<ProfileConsoleEvent>& consoleEvents() override { return console; }
  void startMonitoring(CredentialIdResolver resolver) override {
    _log.add("profiles.startMonitoring");
    // On an error the resolver is not kept, so monitorResolver stays as it was although the call
    // is in the log.
    if (startMonitoringError) std::rethrow_exception(startMonitoringError);
    monitorResolver = std::move(resolver);
  }
  void synchronizeAutoRestartProfiles(std::vector<TunnelProfile> profiles, CredentialIdResolver resolver,
                                      std::set<std::string> externallyManaged) override {
    // Names stand before the bar and externally managed keys after it, as in
    // "profiles.synchronizeAutoRestartProfiles a b | k". The bar is written even when both sides
    // are empty. The keys come from a std::set and so are sorted, while the profiles keep the
    // caller's order.
    std::string line = "profiles.synchronizeAutoRestartProfiles";
    for (const auto& profile : profiles) line += " " + profile.name();
    line += " |";
    for (const auto& key : externallyManaged) line += " " + key;
    _log.add(line);
    syncResolver = std::move(resolver);
  }
  // --- user operations and start-up migration ---
  Task<TunnelProfile> start(TunnelProfile profile, std::optional<std::string> credentialId) override {
    // A dash stands for a missing credential id, which keeps that case visible in the log.
    _log.add("profiles.start " + profile.name() + " " + credentialId.value_or("-"));
    return _answer(starts, profile);
  }
  Task<TunnelProfile> stop(TunnelProfile profile) override {
    // The suffix shows whether the profile handed over carried a process id, so a test can tell a
    // fresh profile from one without a known process.
    _log.add("profiles.stop " + profile.name() + (profile.pid() ? " pid" : ""));
    return _answer(stops, profile);
  }
  Task<TunnelProfile> restart(TunnelProfile profile, std::optional<std::string> credentialId) override {
    _log.add("profiles.restart " + profile.name() + " " + credentialId.value_or("-"));
    return _answer(restarts, profile);
  }
  Task<std::string> doctor(TunnelProfile profile) override {
    _log.add("profiles.doctor " + profile.name());
    return doctors.next();
  }
  Task<TunnelProfile> saveYaml(TunnelProfile profile, std::string yaml) override {
    _log.add("profiles.saveYaml " + profile.name() + " " + yaml);
    return _answer(yamlSaves, profile);
  }
  Task<TunnelProfile> updateConfiguration(TunnelProfileService::ConfigurationUpdate update) override {
    _log.add("profiles.updateConfiguration " + update.profile.name() + " -> " + update.name);
    // The default answer is a new profile built from the update, with the path of the old one.
    // Fields not set here, such as the pid, keep their defaults and are not carried over from the
    // profile being changed.
    TunnelProfile::Fields fields;
    fields.name = update.name;
    fields.path = update.profile.path();
    fields.healthAddress = update.healthListenAddress;
    fields.mcpServerUrl = update.mcpServerUrl;
    fields.projectPath = update.projectPath;
    return _answer(configurations, TunnelProfile(fields));
  }
  Task<void> openUi(TunnelProfile profile) override {
    _log.add("profiles.openUi " + profile.name());
    return completedTask();
  }
  Task<void> openProfileFile(TunnelProfile profile) override {
    _log.add("profiles.openProfileFile " + profile.name());
    return completedTask();
  }
  bool isLoopbackPortBindable(int port) const override {
    _log.add("profiles.isLoopbackPortBindable " + std::to_string(port));
    // Ports count as bindable unless the test lists them in heldPorts.
    return !heldPorts.count(port);
  }
  Task<TunnelProfile> ensureProfile(TunnelProfileService::EnsureProfileRequest request) override {
    // A missing health port is logged as a dash, for example "profiles.ensureProfile a force=0
    // health=- folder=/p tunnel=t".
    _log.add("profiles.ensureProfile " + request.profileName + " force=" + (request.force ? "1" : "0") +
             " health=" + (request.healthPort ? std::to_string(*request.healthPort) : "-") +
             " folder=" + request.projectPath + " tunnel=" + request.tunnelId);
    return ensures.next();
  }
  // provisioning
  Task<std::string> validateForProvisioning(TunnelProfile profile, std::optional<std::string> credentialId) override {
    _log.add("profiles.validateForProvisioning " + profile.name() + " " + credentialId.value_or("-"));
    return validations.next();
  }
  Task<std::string> verifyReadyContract(TunnelProfile profile) override {
    _log.add("profiles.verifyReadyContract " + profile.name());
    return readyContracts.next();
  }
  Scripted<std::string> validations{""};
  Scripted<std::string> readyContracts{"Tunnel is ready and has reached the control plane."};
  // Each call answers its queue, else the profile it was given.
  Scripted<std::optional<TunnelProfile>> starts{std::nullopt};
  Scripted<std::optional<TunnelProfile>> stops{std::nullopt};
  Scripted<std::optional<TunnelProfile>> restarts{std::nullopt};
  Scripted<std::optional<TunnelProfile>> yamlSaves{std::nullopt};
  Scripted<std::optional<TunnelProfile>> configurations{std::nullopt};
  Scripted<std::string> doctors{"doctor output"};
  // This fallback is a default-made profile and takes nothing from the request, so a test that
  // looks at the resulting profile has to queue one.
  Scripted<TunnelProfile> ensures{TunnelProfile(TunnelProfile::Fields{})};
  std::set<int> heldPorts;
  Task<void> dispose() override {
    _log.add("profiles.dispose");
    // Thrown at the call, before there is a task. A failure queued in disposals arrives through
    // the task instead, so the two test different paths in the caller.
    if (disposeThrows) throw StateError("The tunnel profiles could not be disposed.");
    return disposals.next();
  }
  EventStream<ProfileConsoleEvent> console;
  Scripted<TunnelObserverResult> discoveries{TunnelObserverResult{}};
  Scripted<void> disposals;
  std::exception_ptr startMonitoringError;
  bool disposeThrows = false;
  // The resolvers are kept so that a test can call them the way the service would and check which
  // credential id the controller gives.
  CredentialIdResolver monitorResolver;
  CredentialIdResolver syncResolver;

  // --- refresh: estimates and the detailed tail; the log names each
  // profile with its project path as handed over ---
  Task<std::map<std::string, int64_t>> estimateSessionTokensByProfile(std::vector<TunnelProfile> profiles) override {
    _log.add("profiles.estimateSessionTokensByProfile" + describe(profiles));
    return estimates.next();
  }
  Task<bool> primeSerenaLiveTail(TunnelProfile profile) override {
    _log.add("profiles.primeSerenaLiveTail" + describe({profile}));
    return primes.next();
  }
  Task<std::string> readSerenaLiveDelta(TunnelProfile profile) override {
    _log.add("profiles.readSerenaLiveDelta" + describe({profile}));
    return deltas.next();
  }
  Scripted<std::map<std::string, int64_t>> estimates{{}};
  Scripted<bool> primes{false};
  Scripted<std::string> deltas{""};

 private:
  // A plain function, so the queue step is taken during the service call and overlapping calls get
  // their steps in call order.
  static Task<TunnelProfile> _answer(Scripted<std::optional<TunnelProfile>>& queue, TunnelProfile given) {
    return _orGiven(queue.next(), std::move(given));
  }
  // An empty optional, whether queued or the fallback, means "answer with the given profile"; an
  // error in the queue passes through co_await to the caller.
  static Task<TunnelProfile> _orGiven(Task<std::optional<TunnelProfile>> answer, TunnelProfile given) {
    std::optional<TunnelProfile> value = co_await answer;
    co_return value ? *value : given;
  }
  // Writes " name@projectPath" per profile, with a further "@" and the server URL when there is
  // one. The leading space lets the result follow a call name directly, and an empty list adds
  // nothing.
  static std::string describe(const std::vector<TunnelProfile>& profiles) {
    std::string line;
    for (const auto& profile : profiles) {
      line += " " + profile.name() + "@" + profile.projectPath();
      if (!profile.mcpServerUrl().empty()) line += "@" + profile.mcpServerUrl();
    }
    return line;
  }

  CallLog& _log;
};

// Logs project operations and answers them from queues. Starting or stopping changes no state
// here: the sessions that runtimeOf reports are the ones the test has put in.
class ScriptedSupervisor : public ControllerSupervisor {
 public:
  explicit ScriptedSupervisor(CallLog& log) : _log(log) {}
  void startMonitoring() override { _log.add("supervisor.startMonitoring"); }
  EventStream<ProjectRuntimeEvent>& events() override { return runtimeEvents; }
  Task<void> autoStart(std::vector<ProjectProfile> projects) override {
    // The ids are logged in the order given, so a test can check which projects were passed and
    // how they were sorted.
    std::string line = "supervisor.autoStart";
    for (const auto& project : projects) line += " " + project.id();
    _log.add(line);
    return autoStarts.next();
  }
  // --- user operations ---
  Task<bool> start(ProjectProfile project) override {
    _log.add("supervisor.start " + project.id());
    return starts.next();
  }
  Task<bool> stop(ProjectProfile project) override {
    _log.add("supervisor.stop " + project.id());
    return stops.next();
  }
  Task<bool> restart(ProjectProfile project) override {
    _log.add("supervisor.restart " + project.id());
    return restarts.next();
  }
  Task<void> startAll(std::vector<ProjectProfile> projects) override {
    std::string line = "supervisor.startAll";
    for (const auto& project : projects) line += " " + project.id();
    _log.add(line);
    return startAlls.next();
  }
  Task<void> stopAll(std::vector<ProjectProfile> projects) override {
    std::string line = "supervisor.stopAll";
    for (const auto& project : projects) line += " " + project.id();
    _log.add(line);
    return stopAlls.next();
  }
  // Not logged, so lookups by the controller do not disturb expectations on the call order. The
  // caller gets a copy, and later edits to sessions show up at the next lookup.
  std::optional<ProjectRuntime> runtimeOf(const std::string& projectId) const override {
    auto it = sessions.find(projectId);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }
  void forget(const std::string& projectId) override {
    _log.add("supervisor.forget " + projectId);
    // Really removes the session, so runtimeOf gives nullopt for this project from here on; an
    // unknown id is ignored.
    sessions.erase(projectId);
  }
  void updateProfile(const ProjectProfile& project) override { _log.add("supervisor.updateProfile " + project.id()); }
  Scripted<bool> starts{true};
  Scripted<bool> stops{true};
  Scripted<bool> restarts{true};
  Scripted<void> startAlls;
  Scripted<void> stopAlls;
  // What runtimeOf answers: the projects with a session.
  std::map<std::string, ProjectRuntime> sessions;
  Task<void> dispose() override {
    _log.add("supervisor.dispose");
    return disposals.next();
  }
  EventStream<ProjectRuntimeEvent> runtimeEvents;
  Scripted<void> autoStarts;
  Scripted<void> disposals;

 private:
  CallLog& _log;
};

// Declared ahead because ScriptedEnvironment holds a shared_ptr to it, which may point to an
// incomplete type. The constructor and the tool methods need the full class and are therefore
// defined at the end of the file.
class ScriptedToolSetup;

// Answers scans and project set-up from its own queues, while installs and removals go on to
// tools. Both write under the "environment." name, so the log reads as one service.
class ScriptedEnvironment : public ControllerEnvironment {
 public:
  explicit ScriptedEnvironment(CallLog& log);
  std::optional<EnvironmentStatus> loadCachedStatusSync() const override {
    _log.add("environment.loadCachedStatusSync");
    // Empty by default, so the controller sees no cached status unless the test provides one.
    return cached;
  }
  Task<EnvironmentStatus> scan(bool checkUpdates) override {
    _log.add(std::string("environment.scan ") + (checkUpdates ? "checkUpdates" : "noUpdateCheck"));
    return scans.next();
  }
  Task<std::optional<std::string>> ensureSerenaLifecycleToolsIfInstalled() override {
    _log.add("environment.ensureSerenaLifecycleToolsIfInstalled");
    return ensures.next();
  }
  // --- user operations and lifecycle-tools reload ---
  Task<std::string> updateSerenaProjectLanguages(std::optional<std::vector<std::string>> languages,
                                                 std::string projectName, std::string projectPath) override {
    std::string line = "environment.updateSerenaProjectLanguages " + projectName + " " + projectPath;
    // No list and an empty list give the same line here; prepareSerenaProject marks the difference
    // with brackets.
    if (languages) {
      for (const auto& language : *languages) line += " " + language;
    }
    _log.add(line);
    return languageUpdates.next();
  }
  Task<std::optional<std::vector<std::string>>> readSerenaProjectLanguages(std::string projectPath) override {
    _log.add("environment.readSerenaProjectLanguages " + projectPath);
    return languageReads.next();
  }
  // provisioning
  Task<std::string> prepareSerenaProject(std::optional<std::vector<std::string>> languages, std::string projectName,
                                         std::string projectPath, bool overwriteExisting) override {
    std::string line = "environment.prepareSerenaProject " + projectName + " " + projectPath +
                       (overwriteExisting ? " overwrite" : "");
    // The brackets show that a list was given: nullopt adds nothing, an empty list adds " [ ]",
    // and one language adds " [ python ]".
    if (languages) {
      line += " [";
      for (const auto& language : *languages) line += " " + language;
      line += " ]";
    }
    _log.add(line);
    return preparations.next();
  }
  Scripted<std::string> preparations{"Serena project ready"};
  Task<bool> isSerenaLifecycleRuntimeRefreshRequired() override {
    _log.add("environment.isSerenaLifecycleRuntimeRefreshRequired");
    return refreshRequired.next();
  }
  Task<void> markSerenaLifecycleRuntimeRefreshed() override {
    _log.add("environment.markSerenaLifecycleRuntimeRefreshed");
    // Marking does not change what refreshRequired answers, so a test that asks again afterwards
    // has to script the second reading.
    return marks.next();
  }
  Scripted<std::string> languageUpdates{"Languages saved"};
  Scripted<std::optional<std::vector<std::string>>> languageReads{std::nullopt};
  Scripted<bool> refreshRequired{false};
  Scripted<void> marks;
  std::optional<EnvironmentStatus> cached;
  Scripted<EnvironmentStatus> scans{scriptedEnvironmentStatus("scanned")};
  Scripted<std::optional<std::string>> ensures{std::nullopt};

  // --- tool flows: answered by `tools` (below) ---
  Task<std::string> installOrUpdateUv() override;
  Task<std::string> installOrUpdateSerena() override;
  Task<std::string> installOrUpdateTunnelClient(BeforeReplace beforeReplace) override;
  Task<std::string> uninstallUv(StepCallback onStep) override;
  Task<std::string> uninstallSerena(StepCallback onStep) override;
  Task<std::string> uninstallTunnelClient(StepCallback onStep) override;
  std::shared_ptr<ScriptedToolSetup> tools;

 private:
  CallLog& _log;
};

class ScriptedFilePicker : public ControllerFilePicker {
 public:
  explicit ScriptedFilePicker(CallLog& log) : _log(log) {}
  Task<std::optional<std::string>> pickDirectory() override {
    _log.add("filePicker.pickDirectory");
    return picks.next();
  }
  // The fallback is no directory, so a test that needs a folder has to queue its path.
  Scripted<std::optional<std::string>> picks{std::nullopt};

 private:
  CallLog& _log;
};

class ScriptedVersion : public VersionSource {
 public:
  explicit ScriptedVersion(CallLog& log) : _log(log) {}
  Task<PackageVersion> read() override {
    _log.add("version.read");
    // Logged first, so the attempt shows up even when the read throws at the call.
    if (throws) throw StateError("The version information is missing.");
    return reads.next();
  }
  bool throws = false;  // throws before giving a task
  Scripted<PackageVersion> reads{PackageVersion{"0.1.0", "65"}};

 private:
  CallLog& _log;
};

// --- user operations and start-up migration ---
class ScriptedShell : public ControllerShell {
 public:
  explicit ScriptedShell(CallLog& log) : _log(log) {}
  Task<void> open(std::string target) override {
    _log.add("shell.open " + target);
    return opens.next();
  }
  Scripted<void> opens;

 private:
  CallLog& _log;
};

class ScriptedProcessDiscovery : public ControllerProcessDiscovery {
 public:
  explicit ScriptedProcessDiscovery(CallLog& log) : _log(log) {}
  Task<std::optional<int>> findSerenaPidForProject(std::string url, std::string projectPath) override {
    _log.add("discovery.findSerenaPidForProject " + url + " " + projectPath);
    return serenaPids.next();
  }
  // By default no process is found; queue a pid to let the controller discover one.
  Scripted<std::optional<int>> serenaPids{std::nullopt};

 private:
  CallLog& _log;
};

// Builds every scripted service over one log; bundle() hands them to a
// controller, and the pointers stay valid while the controller lives.
class ScriptedControllerServices {
 public:
  // Members are initialised in the order of their declaration, and log is declared before
  // lifecycle, so the fakes get a finished log. They hold references to it, so this object must
  // stay in place and outlive the controller that uses them.
  explicit ScriptedControllerServices(Clock& clock) : log(clock), lifecycle(std::make_shared<ScriptedLifecycle>(log)) {
    _bundle.clock = &clock;
    // No feed and no library, whatever the environment says.
    _bundle.updateService = [] {
      VelopackUpdateService::Options options;
      options.libraryPath = "";
      options.environment = [](const std::string&) { return std::nullopt; };
      return std::make_unique<VelopackUpdateService>("", options);
    };
    // Set by hand because this slot takes a shared_ptr, while own() fills unique_ptr slots.
    _bundle.lifecycle = lifecycle;
    // The slot on the right gives the interface and the pointer on the left gives the fake to
    // build, here ControllerProjectStore and ScriptedStore. A new service needs a slot in the
    // bundle, a pointer member below and a line like this.
    store = own(_bundle.store);
    credentials = own(_bundle.credentials);
    startup = own(_bundle.startup);
    preferences = own(_bundle.preferences);
    tokenUsage = own(_bundle.tokenUsage);
    identity = own(_bundle.installationIdentity);
    profiles = own(_bundle.profiles);
    supervisor = own(_bundle.supervisor);
    environment = own(_bundle.environment);
    filePicker = own(_bundle.filePicker);
    version = own(_bundle.version);
    // --- user operations and start-up migration ---
    shell = own(_bundle.shell);
    processDiscovery = own(_bundle.processDiscovery);
  }

  // Once.
  ControllerServices bundle() { return std::move(_bundle); }

  CallLog log;
  std::shared_ptr<ScriptedLifecycle> lifecycle;
  ScriptedStore* store = nullptr;
  ScriptedCredentials* credentials = nullptr;
  ScriptedStartup* startup = nullptr;
  ScriptedPreferences* preferences = nullptr;
  ScriptedTokenUsage* tokenUsage = nullptr;
  ScriptedIdentity* identity = nullptr;
  ScriptedProfiles* profiles = nullptr;
  ScriptedSupervisor* supervisor = nullptr;
  ScriptedEnvironment* environment = nullptr;
  ScriptedFilePicker* filePicker = nullptr;
  ScriptedVersion* version = nullptr;
  // --- user operations and start-up migration ---
  ScriptedShell* shell = nullptr;
  ScriptedProcessDiscovery* processDiscovery = nullptr;

 private:
  // Delays building the fake until the result of own() is assigned: the conversion operator then
  // deduces Fake from the pointer type on the left. Storing the result in an auto variable would
  // build nothing and leave the slot empty.
  template <typename Interface>
  struct Owner {
    std::unique_ptr<Interface>& slot;
    CallLog& log;
    template <typename Fake>
    operator Fake*() {
      auto fake = std::make_unique<Fake>(log);
      // Taken before the move, after which fake is null. The slot owns the object, and the
      // returned pointer merely observes it.
      Fake* raw = fake.get();
      slot = std::move(fake);
      return raw;
    }
  };
  template <typename Interface>
  Owner<Interface> own(std::unique_ptr<Interface>& slot) {
    return Owner<Interface>{slot, log};
  }

  // Declared last and so destroyed first: services that were never handed out go before the log
  // they refer to.
  ControllerServices _bundle;
};

// --- tool flows ---
// The tool installs and removals of the environment setup service, on the
// shared call log.  Each call answers its queue (a text, an error, a held
// call), else its fallback text.
class ScriptedToolSetup {
 public:
  using StepCallback = ControllerEnvironment::StepCallback;
  using BeforeReplace = ControllerEnvironment::BeforeReplace;

  // How the next tunnel-client install goes around its step before the
  // replace: an error before it (nothing stopped), a wait before it, or an
  // error after it (the step ran, nothing replaced).
  struct TunnelInstallPlan {
    // The three settings can be combined and are looked at in this order; with none set, the
    // install runs straight through.
    std::exception_ptr failBeforeReplace;
    std::optional<Completion<void>> holdBeforeReplace;
    std::exception_ptr failAfterReplace;
  };

  explicit ScriptedToolSetup(CallLog& log) : _log(log) {}

  Task<std::string> installOrUpdateUv() {
    _log.add("environment.installOrUpdateUv");
    return uvInstalls.next();
  }
  Task<std::string> installOrUpdateSerena() {
    _log.add("environment.installOrUpdateSerena");
    return serenaInstalls.next();
  }
  Task<std::string> installOrUpdateTunnelClient(BeforeReplace beforeReplace) {
    // The suffix tells whether the controller passed a callback to run before the replace.
    _log.add(std::string("environment.installOrUpdateTunnelClient") + (beforeReplace ? " beforeReplace" : ""));
    TunnelInstallPlan plan;
    // Each install uses up one plan; without one, the default plan fails and holds nothing.
    if (!tunnelPlans.empty()) {
      plan = std::move(tunnelPlans.front());
      tunnelPlans.pop_front();
    }
    return _installTunnel(std::move(beforeReplace), std::move(plan));
  }
  Task<std::string> uninstallUv(StepCallback onStep) {
    _log.add("environment.uninstallUv");
    // The steps are copied and the answer is taken at the call, so changes the test makes later
    // affect the next uninstall, not this one.
    return _uninstall(uvUninstallSteps, std::move(onStep), uvUninstalls.next());
  }
  Task<std::string> uninstallSerena(StepCallback onStep) {
    _log.add("environment.uninstallSerena");
    return _uninstall(serenaUninstallSteps, std::move(onStep), serenaUninstalls.next());
  }
  Task<std::string> uninstallTunnelClient(StepCallback onStep) {
    _log.add("environment.uninstallTunnelClient");
    return _uninstall(tunnelUninstallSteps, std::move(onStep), tunnelUninstalls.next());
  }

  Scripted<std::string> uvInstalls{"uv is already up to date."};
  Scripted<std::string> serenaInstalls{"Serena installed"};
  Scripted<std::string> tunnelInstalls{"Installed tunnel-client 1.3.0: /data/bin/tunnel-client"};
  std::deque<TunnelInstallPlan> tunnelPlans;
  // Sent through onStep before each uninstall answers.
  std::vector<std::string> uvUninstallSteps;
  std::vector<std::string> serenaUninstallSteps;
  std::vector<std::string> tunnelUninstallSteps;
  Scripted<std::string> uvUninstalls{"uv is no longer installed."};
  Scripted<std::string> serenaUninstalls{"Serena Agent is already uninstalled."};
  Scripted<std::string> tunnelUninstalls{"tunnel-client is already uninstalled."};

 private:
  // Runs as a coroutine, so these errors reach the caller through the task and not at the call.
  // The log then shows how far it came: neither line, just "environment.beforeReplace", or that
  // and "environment.replaced".
  Task<std::string> _installTunnel(BeforeReplace beforeReplace, TunnelInstallPlan plan) {
    if (plan.failBeforeReplace) std::rethrow_exception(plan.failBeforeReplace);
    if (plan.holdBeforeReplace) co_await plan.holdBeforeReplace->task();
    if (beforeReplace) {
      _log.add("environment.beforeReplace");
      // Waits for the callback to finish before going on. If it fails, "environment.replaced" is
      // not logged and no install answer is used up.
      co_await beforeReplace();
      _log.add("environment.replaced");
    }
    if (plan.failAfterReplace) std::rethrow_exception(plan.failAfterReplace);
    // Taken this late on purpose of order: an install that failed above leaves its queued answer
    // for the next one.
    Task<std::string> answer = tunnelInstalls.next();
    co_return co_await answer;
  }
  static Task<std::string> _uninstall(std::vector<std::string> steps, StepCallback onStep, Task<std::string> answer) {
    // The steps go out even when the answer is an error or a held call. onStep is called without a
    // check for an empty callback, so a test that scripts steps needs a caller that passes one.
    for (const auto& step : steps) onStep(step);
    co_return co_await answer;
  }

  CallLog& _log;
};

// tools is declared before _log and so initialised first; it is built from the parameter because
// the member reference is not bound yet.
inline ScriptedEnvironment::ScriptedEnvironment(CallLog& log)
    : tools(std::make_shared<ScriptedToolSetup>(log)), _log(log) {}
// These forwarding methods log nothing themselves. ScriptedToolSetup writes the line, so a call
// appears once.
inline Task<std::string> ScriptedEnvironment::installOrUpdateUv() { return tools->installOrUpdateUv(); }
inline Task<std::string> ScriptedEnvironment::installOrUpdateSerena() { return tools->installOrUpdateSerena(); }
inline Task<std::string> ScriptedEnvironment::installOrUpdateTunnelClient(BeforeReplace beforeReplace) {
  return tools->installOrUpdateTunnelClient(std::move(beforeReplace));
}
inline Task<std::string> ScriptedEnvironment::uninstallUv(StepCallback onStep) {
  return tools->uninstallUv(std::move(onStep));
}
inline Task<std::string> ScriptedEnvironment::uninstallSerena(StepCallback onStep) {
  return tools->uninstallSerena(std::move(onStep));
}
inline Task<std::string> ScriptedEnvironment::uninstallTunnelClient(StepCallback onStep) {
  return tools->uninstallTunnelClient(std::move(onStep));
}

}  // namespace harbright::test
