#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace harbright {

// An error meant for the user: what() is a complete English sentence.
class AppError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// what() is "Bad state: " + message; message() is the sentence alone, which
// the controller shows without the prefix.
class StateError : public AppError {
 public:
  explicit StateError(const std::string& message);
  const std::string& message() const noexcept { return _message; }

 private:
  std::string _message;
};

// what() is "Invalid argument(s): " + message.
class ArgumentError : public AppError {
 public:
  explicit ArgumentError(const std::string& message);
  const std::string& message() const noexcept { return _message; }

 private:
  std::string _message;
};

// A wait that passed its time limit.
class TimeoutError : public AppError {
 public:
  using AppError::AppError;
};

// The owner of a wait went away; never shown to the user.
class CancelledError : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation cancelled."; }
};

// The full text of any caught error, prefixes included.
std::string errorText(const std::exception_ptr& error);
std::string errorText(const std::exception& error);
// The text with its first "Bad state: " removed, wherever it stands: how an
// action's failure reads in the status line.
std::string withoutFirstBadState(std::string text);
std::string actionErrorText(const std::exception_ptr& error);

bool isCancellation(const std::exception_ptr& error);
bool isTimeout(const std::exception_ptr& error);

}  // namespace harbright
