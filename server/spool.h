// Uploads on their way to a worker: each in a temporary file of its own in
// $TMPDIR (else the system's temporary folder), written as it arrives and
// deleted when its record goes, on every path out of a request.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class spool_file {
public:
    // Creates the file; ok() says whether that worked.
    spool_file();
    ~spool_file();
    spool_file(const spool_file&) = delete;
    spool_file& operator=(const spool_file&) = delete;

    bool ok() const { return !path_.empty(); }
    bool write(const char* data, std::size_t size);
    // Flushes and closes it, so a worker can read it whole. False when a
    // write or the flush failed.
    bool close();

    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }

private:
    std::FILE* file_ = nullptr;
    std::string path_;
    std::uint64_t size_ = 0;
    bool failed_ = false;
    bool closed_ = false;
};

// Deletes the spool files that servers no longer running left behind (killed
// before they could delete them). Returns how many.
int remove_orphaned_spool_files();
