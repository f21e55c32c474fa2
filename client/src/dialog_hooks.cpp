/*
 * Answers each dialog request with a log line and error 106 sent along the request's route,
 * without opening anything, so the requester still gets an answer.
 */
#include "dialog_hooks.h"

#include "client_log.h"
#include "client_messages.h"

namespace palvex {

void UnavailableDialogs::RunVerify(const std::string&, bool, const ReplyRoute& route) {
  ClientLog::Line("verification is not available in this build");
  replies_.Error(route, CLIENT_E_NOSCANNER);
}

void UnavailableDialogs::RunEnroll(char, const std::string&, const EnrollOptions&, const ReplyRoute& route) {
  ClientLog::Line("enrolment is not available in this build");
  replies_.Error(route, CLIENT_E_NOSCANNER);
}

void UnavailableDialogs::RunScan(const ScanRequest&, const ReplyRoute& route) {
  ClientLog::Line("scanning is not available in this build");
  replies_.Error(route, CLIENT_E_NOSCANNER);
}

}  // namespace palvex
