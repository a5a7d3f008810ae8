// The runtime directory ~/.varnel and the files in it through which the
// runtime and the commands learn about each other: the pid file of a running
// runtime and the disabled marker of a revoked device.
//
// No process-local state: everything lives in files, so any number of
// processes (the runtime and commands such as `status` or `stop`) may call
// these functions at once. Path functions other than runtimeDirPath never
// fail: without a home directory they name paths relative to the working
// directory (".varnel/<name>").
#ifndef VARNEL_CLI_RUNTIME_DIR_H_
#define VARNEL_CLI_RUNTIME_DIR_H_

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace varnel::cli {

// <home>/.varnel; fails when the home directory cannot be determined.
Result<std::filesystem::path> runtimeDirPath();
std::filesystem::path pidFilePath();          // <runtime dir>/pid
std::filesystem::path disabledMarkerPath();   // <runtime dir>/disabled
std::filesystem::path logFilePath();          // <runtime dir>/varnel.log
std::filesystem::path bufferPath();           // <runtime dir>/buffer.db
std::filesystem::path collectorStatePath();   // <runtime dir>/collector-state.json
// <home>/.codex, the directory whose logs the collector reads; fails when the
// home directory cannot be determined.
Result<std::filesystem::path> codexHomePath();

// Reason written into the disabled marker when the service revokes us.
inline constexpr const char* kRevokedReason = "token revoked by service";

// Writes this process's id into the pid file (runtime directory created with
// mode 0700, file 0600, replaced atomically so readers never see a part).
Error writePidFile();
// Removes the pid file; errors are ignored.
void clearPidFile();

// The id of the running runtime, 0 when none. A missing pid file means none;
// a pid file that is not a positive decimal number, or whose process is gone
// (processAlive), is stale and removed. Only a failure to read an existing
// file is an error; callers word it themselves.
Result<int64_t> readRunningPid();

// Identity of acquirePidFile's "already running" error.
extern const Error kErrAlreadyRunning;

// Claims the pid file for this process in one step: the file is created
// exclusively (never overwriting a live runtime's file), with this process's
// id already in it. A stale file is replaced. When a live runtime holds it,
// fails with "varnel already running (pid N); run `varnel stop` first",
// which wraps kErrAlreadyRunning. Other errors come from creating the
// directory, reading or writing the file.
Error acquirePidFile();

// Writes `reason` and a line feed into the disabled marker (runtime directory
// created with mode 0700, file 0600).
Error writeDisabledMarker(const std::string& reason);
// Removes the marker; errors are ignored.
void clearDisabledMarker();
// True when the marker exists; false also when that cannot be told.
bool disabledMarkerExists();

// Removes `path` and its "-wal" and "-shm" companions; errors are ignored.
void removeBufferFiles(const std::filesystem::path& path);

}  // namespace varnel::cli

#endif  // VARNEL_CLI_RUNTIME_DIR_H_
