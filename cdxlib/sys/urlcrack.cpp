/*
 * Checks the URL text and its length, splits it with plat::SplitUrl and copies each wanted part
 * into the caller's buffers. Each failure sets the platform error and returns 0; success clears
 * the error and returns 1.
 */
#include "cdxlib/sys/urlcrack.h"

#include <cstring>
#include <string>

#include "platform/error.h"

namespace {

// Copies text into a component buffer (when wanted).
bool PutPart(const std::string& text, char* buffer, uint32_t* length) {
  // A null buffer means the part is not wanted; its length is left as it was.
  if (!buffer) return true;
  // On entry *length is the buffer's size including the terminator ("http" needs 5); on success it
  // becomes the text's length without it.
  if (text.size() + 1 > *length) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *length = static_cast<uint32_t>(text.size());
  return true;
}

}  // namespace

int Url_Crack(const char* url, uint32_t length, uint32_t /*flags*/, UrlComponents* components) {
  if (!url || !components) return plat::Fail(plat::kErrInvalidParameter), 0;
  // A length of 0 means the text is terminated, and it is measured only up to kUrlCrackMaxLength.
  const size_t n = length ? strnlen(url, length) : strnlen(url, kUrlCrackMaxLength);
  if (n >= kUrlCrackMaxLength) return plat::Fail(plat::kErrInvalidParameter), 0;
  plat::UrlParts parts;
  if (!plat::SplitUrl(std::string(url, n), &parts)) return plat::Fail(plat::kErrInvalidName), 0;
  UrlComponents& c = *components;
  // Parts are copied in this order; the first one that does not fit stops the copying, and the
  // parts before it stay written.
  if (!PutPart(parts.scheme, c.scheme, &c.schemeLength) || !PutPart(parts.host, c.hostName, &c.hostNameLength) ||
      !PutPart(parts.user, c.userName, &c.userNameLength) || !PutPart(parts.password, c.password, &c.passwordLength) ||
      !PutPart(parts.path, c.urlPath, &c.urlPathLength) || !PutPart(parts.extra, c.extraInfo, &c.extraInfoLength))
    return plat::Fail(plat::kErrInsufficientBuffer), 0;
  c.port = parts.port;
  plat::SetLastError(0);
  return 1;
}
