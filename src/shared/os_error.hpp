// Operating-system error texts in the one form the classifiers read: "{description} (os error N)".
#pragma once

#include <string>

namespace orvane {

// "Permission denied (os error 13)" for errno 13.
std::string os_error_text(int errno_value);

// The Linux numbers that stand for the classifiers' Windows codes of the same meaning.
namespace os_codes {
inline constexpr int kOperationNotPermitted[] = {1};   // EPERM
inline constexpr int kPermissionDenied[] = {13};       // EACCES
inline constexpr int kAccessDenied[] = {13};           // EACCES (Windows: ERROR_ACCESS_DENIED)
inline constexpr int kFileNotFound[] = {2, 20};        // ENOENT, ENOTDIR (Windows: 2, 3)
}  // namespace os_codes

}  // namespace orvane
