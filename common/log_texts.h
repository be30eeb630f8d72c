// The texts of the upgrade log that the tool reads back: how the library
// opens a log, lists the flash file table, reports an upload, a skipped
// entry, the clearing of the upgrade area and the steps around the uploads.
//
// These are the library's own texts, letter for letter, typing errors
// included ("succesfull"). They are a contract with every reader of the log,
// the tool's and anyone else's: the library writes its lines from these
// pieces and the tool matches them, and none of them may change.
//
// String literals, so that the library can put its formats together from
// them and the tool its patterns.
#pragma once

// The first message of the banner after its star lines.
#define QU_LOG_BANNER_OPENING "Logger initialized."

// ConnectToDevice lists the table after this line and then logs the
// listing's status; Shutdown lists it after its own, then logs the sensor's
// reset.
#define QU_LOG_CONNECT_LISTING "Logging file list.."
#define QU_LOG_CONNECT_LISTING_STATUS "Listing files result : "
#define QU_LOG_SHUTDOWN_LISTING "Shutdown.."
#define QU_LOG_RESET_STATUS "Setting reset. rc : "

// A listing: "Error: <status text>" when the table can't be read; otherwise
// the heading, one line per file (" [R]" at the end of a read-only one) and,
// when the sensor reported more files than were read, the line that says so:
// "The device reported <n> files; only the first <capacity> are listed."
#define QU_LOG_LISTING_ERROR "Error: "
#define QU_LOG_READ_ONLY_MARK " [R]"
#define QU_LOG_LISTING_CUT_HEAD "The device reported "
#define QU_LOG_LISTING_CUT_MIDDLE " files; only the first "

// An entry's upload: "Upload file number <n> ..", then "File path is
// <path>.", and when it was flashed "Upload file number <n>, <path> at offset
// <offset> of size <bytes> CRC <crc> succesfull."
#define QU_LOG_UPLOAD_START "Upload file number "
#define QU_LOG_IMAGE_PATH "File path is "
#define QU_LOG_UPLOAD_AT_OFFSET " at offset "
#define QU_LOG_UPLOAD_DONE " succesfull."

// How an entry that uploads nothing begins its line, by its kind, and what
// each such line says of it.
#define QU_LOG_SKIP_FUNCTION_CLAUSE "Function clause - file "
#define QU_LOG_SKIP_SENSOR_SPECIFIC "File is sensor specific "
#define QU_LOG_SKIP_DUMMY "Dummy file - skipped"
#define QU_LOG_SKIPPED_ENTRY "skipped - succesfull file upload"

// The clearing of the upgrade area, then of each area it deletes:
// "Clearing area between offsets <first> and <end> .. "
#define QU_LOG_UPGRADE_AREA_CLEARING "Clearing sensor firmware upgrade area.."
#define QU_LOG_AREA_CLEARING_HEAD "Clearing area between offsets "
#define QU_LOG_AREA_CLEARING_AND " and "
// Each file of the table that lies in the area
// ("File info.. attributes 0X8000 CRC 4660 offset 0X40000 size ..."), and
// the line after it when it is deleted ("Current file (ID 3) will be deleted.").
#define QU_LOG_AREA_FILE_INFO "File info.. attributes "
#define QU_LOG_AREA_FILE_DELETED " will be deleted."
// Each flash of an image, the marker's first: "Uploading the file. offset: 0X40000 rc : 0 OK."
#define QU_LOG_FLASHED "Uploading the file. offset: "

// The versions a run reads ("Check current version result 5.3.20.") and the
// steps around the uploads.
#define QU_LOG_CURRENT_VERSION "Check current version result "
#define QU_LOG_TARGET_VERSION "Check target version result "
#define QU_LOG_PRE_UPLOAD "Pre upload files .."
#define QU_LOG_POST_UPLOAD_START "Post upload files actions.."
#define QU_LOG_POST_UPLOAD_DONE "Post upload files actions succesfully completed."
