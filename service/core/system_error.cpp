/*
 * Maps a Win32-style error code to the fixed English message that the service's log lines append
 * after a failed driver request. Each known code has its own case that returns a string literal,
 * so the pointer stays valid for the whole program and the caller never frees it. Codes without a
 * case share one generic text.
 */
#include "service/core/system_error.h"

#include "platform/ntstatus.h"

namespace murk::core {

const char* SystemErrorText(std::uint32_t error) {
  switch (error) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Not enough storage is available to process this command.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_CRC: return "Data error (cyclic redundancy check).";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_INSUFFICIENT_BUFFER:
      return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid.";
    case ERROR_BUSY: return "The requested resource is in use.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_DEVICE_ALREADY_ATTACHED:
      return "The device is already attached to the system.";
    case ERROR_BAD_DEVICE: return "The specified device name is invalid.";
    case ERROR_FILE_ENCRYPTED: return "The specified file is encrypted.";
    // Any code without a case lands here, so the function never returns null and callers can
    // append its result directly.
    default: return "Unknown error.";
  }
}

}  // namespace murk::core
