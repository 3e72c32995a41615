// Reads the running executable's own version data: the product version, the
// comments text and the copyright notice that the screens show.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Version.h"

class TVersionInfo {
 public:
  // The kinds of value GetValue answers; 0 is the language name.
  enum Kind {
    kLanguageName = 0,
    kCompanyName = 1,
    kFileDescription = 2,
    kFileVersion = 3,
    kInternalName = 4,
    kLegalCopyright = 5,
    kLegalTrademarks = 6,
    kOriginalFilename = 7,
    kProductName = 8,
    kProductVersion = 9,
    kComments = 10,
  };

  // Loads the version data of the running executable.
  TVersionInfo();
  // Reads an already loaded block (the file name stays empty).
  explicit TVersionInfo(platform::VersionResource block);
  virtual ~TVersionInfo() = default;

  // The value of one kind; empty when it is absent or the kind is unknown.
  std::string GetValue(int kind) const;

  const std::string& FileName() const { return fileName_; }
  const std::string& TranslationKey() const { return translationKey_; }

 private:
  void ReadTranslation();

  std::string fileName_;
  platform::VersionResource block_;
  std::string translationKey_;
  std::string languageName_;
};
