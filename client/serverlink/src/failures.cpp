/*
 * Turns a LinkFailure into a numeric error code, a short error text and a message-box text.
 * ErrorText switches on the code rather than on the failure, so failures that share a code share a
 * text: both time-outs give the 104 text, and every failure ErrorCode does not list, such as
 * BadRequest or a send or receive failure, gives 103 and "Data transmission error.".
 */
#include "serverlink/exchange.h"

namespace serverlink {

int ErrorCode(LinkFailure failure) {
  switch (failure) {
    case LinkFailure::None:
      return 0;
    case LinkFailure::ServerName:
      return 101;
    case LinkFailure::Connect:
      return 102;
    case LinkFailure::Timeout:
    case LinkFailure::FreeTimeout:
      return 104;
    case LinkFailure::MappingMissing:
      return 105;
    default:
      return 103;
  }
}

const char* ErrorText(LinkFailure failure) {
  switch (ErrorCode(failure)) {
    case 0:
      return "";
    case 101:
      return "Invalid server name. Please check client.ini file";
    case 102:
      return "Server connection failed. Make sure server is running.";
    case 104:
      return "Timeout waiting for core server";
    case 105:
      return "Server not running or server was not started first.";
    default:
      return "Data transmission error.";
  }
}

const char* BoxText(LinkFailure failure, bool verification) {
  switch (failure) {
    case LinkFailure::None:
      return "";
    case LinkFailure::BadRequest:
      return "Invalid request.";
    case LinkFailure::ServerName:
    case LinkFailure::Connect:
    case LinkFailure::Timeout:
    case LinkFailure::FreeTimeout:
      return ErrorText(failure);
    case LinkFailure::SocketCreate:
      return "Socket error.";
    case LinkFailure::GreetingReceive:
    case LinkFailure::ReplyReceive:
      return "Receive Failed.";
    case LinkFailure::ConfirmationReceive:
      return "Transfer Confirmation Receive Failed.";
    case LinkFailure::LeftHeaderSend:
      return "Left FingerFeature Size Send Failed.";
    case LinkFailure::RightHeaderSend:
      return "Right FingerFeature Size Send Failed.";
    case LinkFailure::RequestSend:
      // Only a failed request send depends on verification; every other text is the same either
      // way.
      return verification ? "Actual Verification Request Send Failed." : "Send Failed.";
    case LinkFailure::ConfirmationSend:
    case LinkFailure::IdentificationSend:
      return "Send Failed.";
    case LinkFailure::MappingMissing:
      return "Server not running or server was not started first.\n"
             "Please Quit the application and start the server and then start the Palvex application";
  }
  // Reached for a value that no case lists.
  return "";
}

}  // namespace serverlink
