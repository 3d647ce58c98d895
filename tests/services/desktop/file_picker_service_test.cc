/*
 * Tests the directory pick of FilePickerService with a chooser that opens no window. A test sets
 * the chooser's answer, awaits the pick and then checks both the result and the texts the chooser
 * was given. A chosen path or a cancel comes back as an optional, while a failed host result or a
 * null chooser surfaces as AppError.
 */
#include "services/desktop/file_picker_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "host/later.h"
#include "support/loop.h"

namespace harbright {
namespace HARBRIGHT_FILE_SCOPE {

using host::HostResult;
using test::await;

// A folder chooser that answers as told and records what it was asked.
class FakeChooser final : public host::DirectoryChooser {
 public:
  // Success with nullopt stands for a cancelled dialog, so a fresh fake cancels until a test sets
  // another answer.
  HostResult<std::optional<std::string>> answer = HostResult<std::optional<std::string>>::success(std::nullopt);
  struct Asked {
    std::string confirm, initial;
  };
  std::vector<Asked> asked;

  void pickDirectory(const std::string& confirmButtonText, const std::string& initialDirectory,
                     host::Reply<std::optional<std::string>> reply) override {
    asked.push_back({confirmButtonText, initialDirectory});
    host::replyLater(reply, answer);
  }
};

TEST(FilePickerServiceTest, AsksForOneFolderAndGivesItsPathOrNothing) {
  auto chooser = std::make_shared<FakeChooser>();
  FilePickerService picker(chooser);

  chooser->answer = HostResult<std::optional<std::string>>::success(std::string("/home/u/My Project"));
  EXPECT_EQ(await(picker.pickDirectory()), "/home/u/My Project");
  // An ASSERT, because the next lines index asked[0] and must not run on an empty vector.
  ASSERT_EQ(chooser->asked.size(), 1u);
  EXPECT_EQ(chooser->asked[0].confirm, "Select");
  EXPECT_EQ(chooser->asked[0].initial, "");

  chooser->answer = HostResult<std::optional<std::string>>::success(std::nullopt);  // cancelled
  EXPECT_EQ(await(picker.pickDirectory()), std::nullopt);

  chooser->answer = HostResult<std::optional<std::string>>::failure("The folder chooser could not be opened.");
  try {
    await(picker.pickDirectory());
    // Reached only if the await did not throw; without it a swallowed failure would pass.
    ADD_FAILURE() << "no error";
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(), "The folder chooser could not be opened.");
  }
}

TEST(FilePickerServiceTest, WithoutAChooserThePickFails) {
  FilePickerService picker(nullptr);
  EXPECT_THROW(await(picker.pickDirectory()), AppError);
}

}  // namespace HARBRIGHT_FILE_SCOPE
}  // namespace harbright
