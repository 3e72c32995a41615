/*
 * Turns a failure cause into the fixed text shown to the user, through one switch that keeps no
 * state and allocates nothing, so it can still serve when memory has run out.
 */
#include "engine/Cause.h"

namespace Kelve {

// The views point at string literals, so a caller may keep one for as long as the program runs.
std::string_view MessageOf(Cause cause) {
  switch (cause) {
    case Cause::None:
      return {};
    case Cause::FileAccess:
      return "File access error";
    case Cause::AlreadyKelved:
      return "Already kelved";
    case Cause::AlreadyUnkelved:
      return "Already unkelved";
    case Cause::NoPassword:
      return "Please enter a valid password!";
    case Cause::NoMatch:
      return "The passwords do not match!";
    case Cause::Unpassable:
      return "The password holds a character that this console cannot pass on";
    case Cause::InvalidPassword:
      return "Invalid password";
    case Cause::NoBackup:
      return "Unable to create backup";
    // Both causes give the same text, so code that must tell them apart has to compare the Cause,
    // not the message.
    case Cause::CreateFile:
    case Cause::NameInUse:
      return "Unable to create file";
    case Cause::DeleteFile:
      return "Unable to delete file";
    case Cause::AccessFile:
      return "Unable to access file";
    case Cause::Compress:
      return "Unable to compress file";
    case Cause::Decompress:
      return "Unable to decompress file";
    case Cause::TooLarge:
      return "File is too large";
    case Cause::Damaged:
      return "File is damaged";
    case Cause::OtherLinks:
      return "File has other hard links";
    case Cause::Interrupted:
      return "Interrupted";
    case Cause::NotEnoughMemory:
      return "Not enough memory";
  }
  // Reached only by a value outside the enumerators: each has its case, and without a default a
  // compiler can warn when a new one lacks its text.
  return {};
}

}  // namespace Kelve
