// The message of a reply mail as the workbench sends it: a draft and the
// sending account's address composed into exact message bytes, the same
// bytes for the same arguments, for the SMTP sender to carry unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zek::workflow {

// Bounds of a message.
inline constexpr size_t kMaxMailRecipients = 10;
inline constexpr size_t kMaxMailBodyBytes = 131072;
inline constexpr size_t kMaxMessageIDBytes = 200;

// The message bytes of a draft (CR LF line ends; From, To, Subject,
// Message-ID, MIME-Version, Content-Type and Content-Transfer-Encoding
// headers, no Date; the body quoted-printable). The same arguments always
// give the same bytes. Fails with "P2_MAIL_DRAFT" (kCodeMailDraft) for an
// id over 200 bytes or with CR, LF, "<" or ">", a sender or a recipient that
// is not one bare address, no recipient or more than ten, a line break in
// the subject, or a body over 128 KiB.
Result<std::string> MailBytes(std::string_view from, const std::vector<std::string>& to, std::string_view subject,
                              std::string_view body, std::string_view message_id);

}  // namespace zek::workflow
