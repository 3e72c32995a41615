// The texts with which a per-file procedure fails, each named once.
#pragma once

#include <string_view>

namespace Kelve::Message {

// Each view points at a string literal, which lives as long as the program, so a text can be kept
// or passed on without a copy.
inline constexpr std::string_view kFileAccess = "File access error";
inline constexpr std::string_view kAlreadyKelved = "Already kelved";
inline constexpr std::string_view kAlreadyUnkelved = "Already unkelved";
// This text and the next end in an exclamation mark, unlike the rest, so code that adds its own
// punctuation has to allow for both forms.
inline constexpr std::string_view kNoPassword = "Please enter a valid password!";
inline constexpr std::string_view kNoMatch = "The passwords do not match!";
inline constexpr std::string_view kInvalidPassword = "Invalid password";
inline constexpr std::string_view kNoBackup = "Unable to create backup";
inline constexpr std::string_view kCreateFile = "Unable to create file";
inline constexpr std::string_view kDeleteFile = "Unable to delete file";
// The text speaks of access, not of renaming; only its wording tells it from kFileAccess.
inline constexpr std::string_view kRenameFile = "Unable to access file";
inline constexpr std::string_view kCompress = "Unable to compress file";
inline constexpr std::string_view kDecompress = "Unable to decompress file";
inline constexpr std::string_view kTooLarge = "File is too large";
inline constexpr std::string_view kDamaged = "File is damaged";
inline constexpr std::string_view kOtherLinks = "File has other hard links";
inline constexpr std::string_view kInterrupted = "Interrupted";
inline constexpr std::string_view kNotEnoughMemory = "Not enough memory";

}  // namespace Kelve::Message
