// The media service's result codes; errorText() in MediaControl.h gives each one's sentence.
#pragma once

#include <cstdint>

namespace sonabar::mci {

// Codes are stable: add new ones at the end and give each a text in ErrorCodes.cpp.
enum ErrorCode : std::int32_t {
    kOk = 0,
    kEmptyCommand = 1,
    kCommandTooLong,
    kNotText,
    kUnbalancedQuote,
    kUnknownVerb,
    kMissingDeviceName,
    kUnknownDevice,
    kUnknownDeviceType,
    kUnknownKeyword,
    kMissingValue,
    kBadNumber,
    kMissingParameter,
    kConflictingKeywords,
    kUnsupportedCommand,
    kAllNotSupported,
    kAliasInUse,
    kReservedAlias,
    kAliasRequired,
    kOutOfRange,
    kInconsistentFormat,
    kUnsupportedFormat,
    kWaitWithoutEnd,
    kReplyTooLong,
    kNoReplyBuffer,
    kNoSoundCard,
    kSpoolFailed,
    kCannotOpenFile,
    kSaveFolderMissing,
    kSaveNoPermission,
    kSaveIsFolder,
    kSaveDiskFull,
    kSaveFailed,
    kFileNotFound,
    kBadFileContents,
    kInternalError,
    kQuoteInName,
    kSaveNameTooLong,
    kNoSoundFont,
    kSoundFontUnusable,
    kRecordingWriteFailed,
    kRecordingCardLost,
    kRecordingOverrun,
    kSoundFontMissing,
    kNotSoundFont,
    kSoundFontDamaged,
    kBadSoundValue,
    kNotApplicable,
    kUnknownCaptureInput,
    kBadLevel,
    kLastErrorCode = kBadLevel,
};

}  // namespace sonabar::mci
