// A console following the tail of a real Serena log that grows under a
// temporary HOME, through the log reader the controller forwards to.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/async/clock.h"
#include "fakes/fake_app_controller.h"
#include "services/tunnel/serena_log_reader.h"
#include "support/loop.h"
#include "support/manual_frame_scheduler.h"
#include "support/serena_log_fixture.h"
#include "support/time_zone.h"
#include "widgets/console_stream.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using std::chrono::seconds;
using test::SerenaLogFixture;

const WallTime kNow = WallTime(seconds(1714564800));  // 2024-05-01T12:00:00Z

// The controller's native-tail operations, forwarded to a real reader.
class ReaderController : public test::FakeAppController {
 public:
  // Keeps a reference, so the reader must outlive this controller; the test declares it first.
  explicit ReaderController(SerenaLogReader& reader) : _reader(reader) {}
  Task<bool> primeProfileDetailedTail(TunnelProfile profile) override {
    // The call is recorded as the fake does, then the reader's own task is handed back, so delays
    // and results are the real ones.
    calls.push_back({"primeProfileDetailedTail", profile.name()});
    return _reader.primeLiveTail(std::move(profile));
  }
  Task<std::string> pollProfileDetailedTail(TunnelProfile profile) override {
    calls.push_back({"pollProfileDetailedTail", profile.name()});
    return _reader.readLiveDelta(std::move(profile));
  }

 private:
  SerenaLogReader& _reader;
};

// The test reads the stream's buffer directly, so rebuilds and jumps have nothing to do here.
class Host : public ConsoleHost {
 public:
  std::optional<TunnelProfile> profile;
  bool mounted() const override { return true; }
  void rebuild() override {}
  void rebuildOnSignature() override {}
  void jumpToEnd() override {}
  std::optional<TunnelProfile> currentProfile() const override { return profile; }
};

std::string shown(const ConsoleRenderBuffer& buffer) {
  std::string out;
  for (std::size_t i = 0; i < buffer.lines().size(); ++i) {
    if (i > 0) out += '\n';
    for (const auto& segment : buffer.lines()[i]) out += segment.text();
  }
  return out;
}

TEST(ConsoleStreamLogTest, GrowingSerenaLogStreamsIntoTheConsole) {
  test::TempDir dir;
  std::string home = dir.file("home");
  SerenaLogFixture logs(home);
  // Set before the reader is built, so that the logs are looked for in the temporary directory.
  // USERPROFILE is unset so that it can't name another home.
  test::ScopedEnv homeEnv("HOME", home.c_str());
  test::ScopedEnv profileEnv("USERPROFILE", nullptr);
  // The log directory's date and the virtual clock have to agree whatever zone the machine is in.
  test::ScopedTimeZone utc{"UTC"};
  VirtualClock clock;
  clock.setWallTime(kNow);
  SerenaLogReader reader(SerenaLogReader::Options{&clock, kNow});
  ReaderController controller(reader);
  controller.profilesActive = true;
  Host host;
  host.profile = TunnelProfile::fromFile("alpha", "/profiles/alpha.yaml", "", "127.0.0.1:1", "", "", "/src/app", "");
  test::ManualFrameScheduler frames;
  ConsoleStream stream(ConsoleVariant::profile, controller, host, frames, clock);

  // Written before the reload so that priming finds it. The activation names /src/app, the
  // profile's project path, which ties the log to this console.
  std::string path = logs.writeLog(
      "2024-05-01", "20240501-120000", std::nullopt,
      SerenaLogFixture::activation(kNow, "/src/app") + SerenaLogFixture::toolCall(kNow, "list_dir"), kNow);
  stream.reload(*host.profile);
  ASSERT_TRUE(test::runUntil([&] { return stream.nativeTailActive() && stream.nativeTailTimerArmed(); }));
  // The first delta (what priming positioned) replaces the view.
  EXPECT_NE(shown(stream.buffer()).find("list_dir"), std::string::npos);

  auto step = [&](int ms) {
    // Rounds up to whole 16 ms passes: 260 gives 17 passes or 272 ms, just past one 250 ms poll.
    // The short real wait in each pass lets the reader's results arrive, since virtual time alone
    // doesn't run the main loop.
    for (int i = 0; i < ms; i += 16) {
      clock.advance(std::chrono::milliseconds(16));
      test::runFor(1);
      frames.frame();
    }
  };
  logs.append(path, SerenaLogFixture::toolResult(kNow, "{\"entries\": [\"a.py\", \"b.py\"]}"));
  // No break at the end: the reader must hold this piece back until the rest of the line is
  // written.
  logs.append(path, "half a li");
  step(260);
  ASSERT_TRUE(test::runUntil([&] { return stream.queueLength() > 0; }, 5000)) << "streamed word by word";
  step(3000);
  std::string text = shown(stream.buffer());
  EXPECT_NE(text.find("b.py"), std::string::npos);
  EXPECT_EQ(text.find("half a li"), std::string::npos) << "an unfinished line waits";
  logs.append(path, "ne finished\n");
  step(3000);
  EXPECT_NE(shown(stream.buffer()).find("half a line finished"), std::string::npos);
  // Lines of another project never reach this console.
  logs.append(path,
              SerenaLogFixture::activation(kNow, "/src/other") + SerenaLogFixture::toolCall(kNow, "secret_of_other"));
  // Text that must not appear needs enough time to appear: 3000 ms cover about twelve polls.
  step(3000);
  EXPECT_EQ(shown(stream.buffer()).find("secret_of_other"), std::string::npos);
  stream.dispose();
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
