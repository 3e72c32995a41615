// Why a per-file procedure failed: the one currency of failure from the
// engine up. Each cause has one message text, given by MessageOf alone.
#pragma once

#include <string_view>

namespace Kelve {

enum class Cause {
  None,        // no failure
  FileAccess,  // the file could not be read or written, or changed meanwhile
  AlreadyKelved,
  AlreadyUnkelved,
  NoPassword,  // none was typed (fatal)
  NoMatch,     // the second typing differed (fatal)
  Unpassable,  // it holds a character the console cannot pass on (fatal)
  InvalidPassword,
  NoBackup,
  CreateFile,  // the new form could not be written (also a full disk)
  DeleteFile,
  AccessFile,  // the new form could not take the file's name
  Compress,
  Decompress,
  TooLarge,
  Damaged,
  OtherLinks,
  Interrupted,
  NotEnoughMemory,
  // The directory's shared temporary name is held by another file of the
  // run: a shortage, after which the file is tried again. Shown, should it
  // ever be, as the create that it stopped.
  NameInUse,
};

// The text a status line shows for a cause; empty for None.
std::string_view MessageOf(Cause cause);

}  // namespace Kelve
