/*
 * Builds the prefixed error messages and turns exception pointers into text or a yes-or-no answer
 * on their type. An exception_ptr cannot be inspected directly, so these functions rethrow it and
 * catch it by type.
 */
#include "core/errors.h"

#include <string_view>

namespace harbright {

StateError::StateError(const std::string& message) : AppError("Bad state: " + message), _message(message) {}

ArgumentError::ArgumentError(const std::string& message)
    : AppError("Invalid argument(s): " + message), _message(message) {}

std::string errorText(const std::exception& error) { return error.what(); }

std::string errorText(const std::exception_ptr& error) {
  // Rethrowing a null pointer is undefined, so no error gives an empty text.
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error.";
  }
}

// Only one prefix goes, even mid-text: "Failed: Bad state: no disk" becomes "Failed: no disk".
std::string withoutFirstBadState(std::string text) {
  static constexpr std::string_view kPrefix = "Bad state: ";
  if (auto at = text.find(kPrefix); at != std::string::npos) text.erase(at, kPrefix.size());
  return text;
}

std::string actionErrorText(const std::exception_ptr& error) { return withoutFirstBadState(errorText(error)); }

bool isTimeout(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TimeoutError&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool isCancellation(const std::exception_ptr& error) {
  // No error counts as no cancellation.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace harbright
