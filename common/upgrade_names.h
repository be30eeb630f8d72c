// The names of the files that the library writes or reads in the package
// directory and that the tool looks for there: the upgrade log's folder and
// file names, and the image that marks an upload in progress. String
// literals, so that each side can build its own formats from them.
#pragma once

// The folder of the upgrade logs, in the package directory.
#define QU_LOG_DIRECTORY "ULog"
// An upgrade log's name: the prefix, the local time it was opened, the suffix.
#define QU_LOG_FILE_PREFIX "quarvel_log_"
#define QU_LOG_FILE_SUFFIX ".log"

// The image flashed before the first upload and cleared after the last one,
// so that a sensor left between the two says so.
#define QU_MARKER_IMAGE_NAME "UploadInProgress.bin.fla"

// What the administrator of a machine tells a run as root, in one folder
// that only root may change: the package directories that it trusts
// although another user owns them (one absolute path a line), and the keys
// that a package's signature may be made with.
#define QU_SYSTEM_CONFIG_DIRECTORY "/etc/quarvel-upgrade"
#define QU_TRUSTED_PACKAGES_FILE "trusted-packages"
#define QU_TRUSTED_KEYS_DIRECTORY "trusted-keys"

// The tool's lock file, one upgrade of a package at a time: made by the
// tool for the package directory's owner and opened by no one else.
#define QU_LOCK_FILE_NAME "quarvel-upgrade.lock"
