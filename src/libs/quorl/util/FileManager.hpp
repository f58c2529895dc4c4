#ifndef LIBS_QUORL_UTIL_FILEMANAGER_HPP
#define LIBS_QUORL_UTIL_FILEMANAGER_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace libs::quorl::util {

// Whole-file and directory operations on data files. Nothing is thrown or
// logged: every failure is the operation's result (false, none or 0).
//
// Paths are texts with "/" as separator; a repeated or final "/" does not
// change the entry named, and a path holding a NUL character names nothing.
// The target of a path is Debugger::getFullPath(path) (the base path in front),
// or, for the operations with an absolute flag set, the path itself; the
// operations without the flag always use the base path. File names are
// UTF-8 on disk; text contents are UTF-8 (bytes that do not decode read as
// U+FFFD, an unpaired surrogate is written as "?").
//
// A link counts as what it leads to (fileExists is false for a link that leads
// nowhere; a link to a directory is listed as a directory), but the tree walks
// (listAllFiles, deleteDirectory) never follow links to directories, so they
// stay inside the directory given and always end.
//
// All operations are static and run on the caller's thread, blocking it until
// the file system answers. Nothing coordinates two writers of one file.
// Every descriptor they open, a transfer's socket included, is closed on exec,
// so a child process started meanwhile on another thread inherits none of
// them (libcurl's own wake-up socket pair, which its interface does not
// reach, excepted).
class FileManager {
 public:
  using Bytes = std::vector<uint8_t>;
  using Names = std::vector<std::u16string>;

  FileManager() = delete;

  // The text of the file with every line end ("\n", "\r\n", "\r") made "\n"
  // and a "\n" after the last line; the empty text for an empty file. The
  // file is read up to the size it had as it was opened (one that tells no
  // size, as those under /proc, to its end). None when the target is missing,
  // a directory or no regular file, or unreadable.
  // With the absolute flag clear and Debugger's packed flag set, a path where
  // nothing exists is read from PackagedResources under "/" + path instead.
  static std::optional<std::u16string> readFile(std::u16string_view path, bool absolute = false);
  // The text as readFile makes a file's text: every line end made "\n" and a
  // "\n" after the last line.
  static std::u16string joinLines(std::u16string_view text);

  // The bytes of the file, read up to the size it had when the call began
  // (zero bytes fill the rest if it shrank meanwhile). None as for readFile,
  // and for a file above 2147483647 bytes. Same packaged-resource fallback.
  static std::optional<Bytes> readBinaryFile(std::u16string_view path, bool absolute = false);

  // Replaces the target with exactly the text (UTF-8) or the bytes. The new
  // content is written to a temporary file beside the target, flushed to disk
  // and renamed over it, so any failure leaves the old file as it was. A link
  // is written through to the file it leads to. The directory is not created.
  // False when the directory is missing, the target is a directory or cannot
  // be opened for writing, or writing fails.
  static bool writeFile(std::u16string_view path, std::u16string_view text, bool absolute = false);
  static bool writeBinaryFile(std::u16string_view path, std::span<const uint8_t> bytes,
                              bool absolute = false);
  // True when the name has the form of the temporary files that writeFile
  // and extractZip make beside their targets: ".tmp-", the process id, "-", a
  // counter (decimal digits each), ".part". Such a file outlives its write
  // only when the process ends in the middle of it.
  static bool isTemporaryName(std::u16string_view name);

  // Adds the text (UTF-8) or the bytes at the end of the target, creating it
  // when missing (not its directory).
  static bool appendFile(std::u16string_view path, std::u16string_view text, bool absolute = false);
  static bool appendBinaryFile(std::u16string_view path, std::span<const uint8_t> bytes,
                               bool absolute = false);

  // Removes the entry at the target: a file, a link, or an empty directory.
  static bool deleteFile(std::u16string_view path, bool absolute = false);

  // The system's rename of the old target to the new target; the flag
  // applies to both paths.
  static bool renameFile(std::u16string_view oldPath, std::u16string_view newPath, bool absolute = false);

  // Copies the whole source over the target, replacing it as writeFile does
  // (a failure leaves the target unchanged). Copying a file onto itself
  // leaves it unchanged and answers true. The flag applies to both paths.
  static bool copyFile(std::u16string_view source, std::u16string_view target, bool absolute = false);

  // Flushes the target directory's entries (files made, renamed or removed in
  // it) to disk. True also on a file system that cannot sync a directory.
  static bool syncDirectory(std::u16string_view path, bool absolute = false);

  // Flushes everything the file system that holds the target has not yet
  // written to disk (file data and directory entries alike; syncfs). False
  // when the target cannot be opened or the flush failed.
  static bool syncFileSystem(std::u16string_view path, bool absolute = false);

  // True when a file, a directory or another entry exists at the target.
  static bool fileExists(std::u16string_view path, bool absolute = false);

  // Creates the directory and every missing directory above it. True only
  // when nothing existed at the target and this call created the directory.
  static bool createDirectory(std::u16string_view path);

  // Removes the subdirectories of the target that hold no files, depth first,
  // in the order the system lists them, and with deleteItself the target too.
  // Files and links are never removed and keep every directory above them.
  // False when the target is no readable directory (a link to one included),
  // as soon as a subdirectory could not be removed (later ones are not
  // visited), or when deleteItself is set and the target remains.
  static bool deleteDirectory(std::u16string_view path, bool deleteItself = true);

  // Names of the target's entries that are directories (or links to
  // directories), in the order the system lists them. None when the target is
  // no readable directory. The listings take an entry's type from the
  // directory itself; an entry is looked up only where the file system does
  // not keep types there, and a link to see where it leads.
  static std::optional<Names> listDirectories(std::u16string_view path);

  // Names of the target's other entries, sorted by UTF-16 code units. None
  // when the target is no readable directory.
  static std::optional<Names> listFiles(std::u16string_view path);

  // Paths relative to the target, "/" between parts, of every file below it:
  // the target's own files first, then those of each subdirectory in
  // breadth-first order, each group sorted. Links to directories are not
  // entered. None when the target is no readable directory. A subdirectory
  // that cannot be listed (unreadable, or one whose path is longer than the
  // system allows) is left out with everything below it, silently; the rest
  // is still answered.
  static std::optional<Names> listAllFiles(std::u16string_view path);

  // Size in bytes of the entry at the target (a directory's own size); 0 when
  // nothing exists there.
  static int64_t getFileSize(std::u16string_view path);

  // The target when it begins with "/", otherwise the working directory, "/"
  // and the target ("." and ".." stay). None when nothing exists there.
  static std::optional<std::u16string> getAbsolutePath(std::u16string_view path);

  // Sum of the sizes of the named entries of the target directory, 0 for each
  // name under which nothing exists; 0 for no list.
  static int64_t getCombinedSize(std::u16string_view path, const std::optional<Names>& names);

  // ---- Downloads and archive extraction ----
  //
  // HTTP through libcurl, ZIP archives through libzip. Every transfer gives up
  // when it cannot connect within the connect time-out, or when less than one
  // byte per second arrives for the stall time-out (see setTransferTimeouts),
  // so a silent server cannot hold the caller for ever. Only http and https
  // addresses are fetched; redirects are followed (at most 5, http and https
  // only). A download and an extraction stream their data to disk in blocks of
  // at most BUFFER_SIZE bytes.

  // Progress of the running or last downloadFile: 0 at its start, the size of
  // the partial file when it resumes, plus every block written. Readable from
  // any thread; two downloads at once share it.
  static inline std::atomic<int64_t> bytesDownloaded{0};

  // Progress of the running or last extractZip: 0 at its start, plus every
  // block of entry data written. Readable from any thread.
  static inline std::atomic<int64_t> bytesExtracted{0};

  // The longest reply body readFileFromURL keeps (16 MiB).
  static constexpr size_t MAX_PAGE_BYTES = size_t{16} << 20;

  // The reply body of a GET request for address, decoded as UTF-8, with every
  // line break removed (a page of the lines a and b gives "ab"). None for a
  // missing or malformed address, no connection, or a status of 400 or above.
  // None as well, the transfer given up, for a body longer than MAX_PAGE_BYTES
  // and for a reply that has not arrived whole within the stall time-out
  // (see setTransferTimeouts), however steadily it comes.
  static std::optional<std::u16string> readFileFromURL(const std::optional<std::u16string>& address);

  // Downloads address into the file at target (behind the base path, like
  // the other operations). An address of the hosting service's pages (see
  // setHostingService) is first turned into the service's direct download
  // address; the page is read as readFileFromURL reads it, within its bounds.
  // With resume set and a partial file present, only the rest is asked for
  // (request header "Range: bytes=<size>-"). A 206 reply is appended only when
  // it is exactly that rest: its Content-Range runs from that byte to the last
  // byte of its total ("bytes <size>-<total - 1>/<total>"; for a total the
  // server does not know, "bytes <size>-<last>/*", the range's last byte is
  // taken as the file's last), and its content length is the range's size.
  // Any other range is refused, and so is a partial file whose size has
  // changed since it was measured or that is gone by the time the rest
  // arrives (no file is created in its place). A partial file removed while
  // its rest is being written is not noticed (the rest goes to the removed
  // file): the download answers true and no file is left. A reply with the
  // whole file (200) replaces the partial file. Without resume the target is
  // replaced.
  //
  // Only two replies count as the file, after any redirects have been
  // followed: a 200 reply, and, when a range was asked for, a 206 reply for
  // that range. The target is opened only once the reply has shown to be
  // one of them; every other reply leaves it exactly as it was, a partial
  // file included.
  //
  // False, leaving the target untouched and printing nothing, for a missing
  // address or target, a hosting-service page without a usable address, a
  // reply whose content type begins with "text/" (in any case, "TEXT/HTML"
  // too), and a reply that announces no content length (or one above
  // 2147483647). False, leaving the target untouched, with the reason printed
  // to standard error, for a reply without content type, any other status (a
  // redirect without a usable Location, 204, 304, 400 and above, a 206 when no
  // range was asked for, ...), a refused range or partial file, and no
  // connection or a time-out before the reply. False, with the reason
  // printed, for a target that cannot be opened or written, a body that
  // breaks off or stalls, or one that runs past its content length (that
  // block is not written); what was written then stays, and is never more
  // than the body announced. False as well when the target is not the
  // announced size of the whole file at the end (someone else wrote to it
  // meanwhile). In every case bytesDownloaded keeps what was counted.
  static bool downloadFile(const std::optional<std::u16string>& address, const std::optional<std::u16string>& target,
                           bool resume);

  // Unpacks the ZIP archive at archive (used as given) into the directory
  // destination (behind the base path; created with its parents when
  // missing). Entries are written in the order they are stored; a name ending
  // in "/" is a directory; the directories of every entry are created.
  // Every file the extraction creates lies inside the destination: an archive
  // holding an absolute name, a ".." component, a link, or a name that is not
  // valid UTF-8 is refused as a whole before anything is written, and a link
  // already present inside the destination is never followed.
  //
  // False, without a message, for a missing path, a destination that cannot
  // be created, a missing, unreadable or damaged archive, a refused entry, an
  // entry whose data does not match its recorded size or CRC-32 (every entry
  // is checked, an empty one included: its CRC-32 must be 0), or a file
  // that cannot be written; what was extracted before stays. An entry's data
  // is held to the size the archive records for it, deflated or stored: no
  // more than that size is ever written, and data longer or shorter fails the
  // extraction. An entry's data is written to a temporary file beside its
  // target, which replaces the target only once the data has its recorded
  // size and CRC-32: the entry that failed leaves whatever stood at its name
  // (an earlier file, or nothing) as it was, and no temporary file behind.
  // Nothing bounds the total size an archive unpacks to; the caller checks
  // archives from outside first.
  static bool extractZip(const std::optional<std::u16string>& archive,
                         const std::optional<std::u16string>& destination);

  // The hosting service: addresses beginning with pagePrefix are its pages,
  // and the direct download host for server s is hostPrefix + s + hostSuffix
  // (the suffix may carry a port). Defaults "http://rapidshare.com/", "rs",
  // ".rapidshare.com". Any thread.
  static void setHostingService(std::u16string pagePrefix, std::u16string hostPrefix, std::u16string hostSuffix);

  // The connect time-out and the stall time-out (less than one byte per
  // second for that long), in seconds, of every transfer; values below 1 are
  // ignored. Defaults 30 and 60. The stall time-out also bounds the whole of a
  // readFileFromURL reply. Any thread.
  static void setTransferTimeouts(int32_t connectSeconds, int32_t stallSeconds);

  // ---- end of downloads and archive extraction ----

 private:
  // Chunk size of copies.
  static constexpr size_t BUFFER_SIZE = 65536;

  // ---- Downloads and archive extraction ----

  // The direct download address offered by a hosting-service page; none when
  // the page cannot be read or holds no usable address.
  static std::optional<std::u16string> getRapidshareURL(const std::optional<std::u16string>& page);
};

}  // namespace libs::quorl::util

#endif
