// The program's build settings, each defined once. The version data are also
// read by the Windows resource compiler, which sees only the macros.
//
// A file kelved under one set of cipher and check-sum values is restored only
// under the same values: once released, these never change.
#pragma once

#define TESSALOC_PRODUCT_VERSION "1.01"
#define TESSALOC_FILE_VERSION "1.0.1.0"
#define TESSALOC_FILE_VERSION_NUMBERS 1, 0, 1, 0
#define TESSALOC_COMMENTS "December 22, 2026"
#define TESSALOC_COPYRIGHT "Copyright (C) 2026 Quorbin Software"
#define TESSALOC_COMPANY_NAME "Quorbin Software"
#define TESSALOC_FILE_DESCRIPTION "Tessaloc file protector"
#define TESSALOC_INTERNAL_NAME "Tessaloc"
#define TESSALOC_LEGAL_TRADEMARKS "Tessaloc is a trademark of Quorbin Software"
#define TESSALOC_ORIGINAL_FILENAME "Tessaloc.exe"
#define TESSALOC_PRODUCT_NAME "Quorbin Tessaloc"
// The one translation of the version data: U.S. English, Windows code page 1252.
#define TESSALOC_LANGUAGE 0x0409
#define TESSALOC_CODE_PAGE 0x04E4
#define TESSALOC_TRANSLATION_KEY "040904E4"

#ifndef RC_INVOKED

#include <cstdint>
#include <string_view>

namespace settings {

// The byte cipher's key: multiplier, addend and initial register.
inline constexpr std::uint16_t kCipherMultiplier = 0x4E35;
inline constexpr std::uint16_t kCipherAddend = 0x1B7D;
inline constexpr std::uint16_t kCipherInitialRegister = 0xA3C1;

// The start values of the two password check sums.
inline constexpr std::uint8_t kCheckStartP = 0x5A;
inline constexpr std::uint8_t kCheckStartQ = 0xC3;

// The version of the cipher library, shown on the version screen.
inline constexpr std::string_view kCipherLibraryVersion = "1.01";
// The maker's addresses shown on the banner and the license screen.
inline constexpr std::string_view kWebAddress = "www.example.com";
inline constexpr std::string_view kHomePage = "https://www.example.com/";
inline constexpr std::string_view kProductsPage = "https://www.example.com/products/";
inline constexpr std::string_view kContactPage = "https://www.example.com/contact/";
inline constexpr std::string_view kSupportMail = "support@example.com";

}  // namespace settings

#endif
