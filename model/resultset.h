// Paged in-memory store for the bytes of database result sets: a ResultSetCache holds a
// budget of 512-byte pages shared by many ResultSet objects, each of which appends into
// its own chain of pages, keeps an MD5 digest and reads back by block, byte or line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "orv_model_api.h"

struct evp_md_ctx_st;

namespace halden_orvane {

constexpr size_t RESULTSET_PAGE_SIZE = 512;
constexpr size_t RESULTSET_PAGE_DATA = 496;

// One page of a result set's circular chain: links, then the data bytes.
struct RESULTSET_PAGE {
    RESULTSET_PAGE* prev;
    RESULTSET_PAGE* next;
    char data[RESULTSET_PAGE_DATA];
};
static_assert(sizeof(RESULTSET_PAGE) == RESULTSET_PAGE_SIZE);

// Reader position; a zero-initialised state starts at the first byte.
struct RESULTSET_READ_STATE {
    RESULTSET_PAGE* page = nullptr;  // page being read, null before the first
    size_t pos = 0;                  // offset of the next unread byte in page
    size_t left = 0;                 // unread bytes of page as last seen
    bool quoted = false;             // ReadLine: inside a double-quoted section
};

struct BYTE_BLOCK {
    const char* data = nullptr;
    size_t len = 0;
};

class ORV_MODEL_API ResultSetCache {
  public:
    ResultSetCache() = default;
    ResultSetCache(const ResultSetCache&) = delete;
    ResultSetCache& operator=(const ResultSetCache&) = delete;

    // The process-wide cache; it has no pages until Init is called.
    static ResultSetCache& Default();

    // Sets the budget to bytes / 512 pages (rounded down). Pages already handed out stay
    // counted, so a later Init never lets the cache exceed its new budget.
    bool Init(size_t bytes);
    void Term() {}

    // A new zeroed page, or null when the budget is used up (or memory is short).
    RESULTSET_PAGE* Alloc();
    // Zeroes the page and returns it to the allocator; null is ignored.
    void Free(RESULTSET_PAGE* page);

    size_t Size() const;  // total pages x 512
    size_t Used() const;  // used pages x 512
    size_t Free() const;  // free pages x 512, 0 when over budget
    size_t UsedPages() const;
    size_t FreePages() const;
    size_t TotalPages() const;
    double Usage() const;  // used / total, 0 without pages

  private:
    mutable std::mutex mtx_;
    size_t used_ = 0;
    size_t total_ = 0;
};

class ORV_MODEL_API ResultSet {
  public:
    // An empty set drawing its pages from cache, which must outlive it.
    explicit ResultSet(ResultSetCache& cache);
    ~ResultSet();
    ResultSet(const ResultSet&) = delete;
    ResultSet& operator=(const ResultSet&) = delete;

    // Adds len bytes to the digest and the pages. Refused (0) for null data, len 0 or after
    // GetHash; when the cache runs out the rest is dropped, and so is every later append
    // (still digested), so the stored bytes are a prefix of the delivered ones. Returns the
    // bytes stored.
    size_t Append(const char* data, size_t len);

    // The unread rest of the current page, else the next page, as one block; false at the
    // end. Bytes appended after the end was reached are returned by the next call.
    bool Read(BYTE_BLOCK& block, RESULTSET_READ_STATE& state) const;
    // The next byte; false at the end.
    bool ReadByte(char& ch, RESULTSET_READ_STATE& state) const;
    // Reads up to the next '\n' outside double quotes (consumed, not stored) into buf, at
    // most size - 1 bytes, NUL-terminated. Bytes are kept as they are; a doubled quote
    // toggles twice, so it reads as a literal quote inside a quoted section. A longer line
    // continues in the next call. Returns the bytes stored, -1 at the end of the data.
    int ReadLine(char* buf, int size, RESULTSET_READ_STATE& state) const;

    // Writes every page in order to a new file at path, in writes of up to 512 KiB.
    bool Save(const char* path) const;
    // Writes all len bytes to fd; returns len, or -1 when a write failed (errno tells why).
    // The count is signed, like the result of a system write.
    static std::ptrdiff_t WriteExtract(int fd, const void* data, size_t len);

    // Finalises the digest on first call (no data is taken afterwards); 32 lower-case hex
    // characters of the MD5 of every byte given to Append, stored or dropped.
    const char* GetHash();

    // Last page of the chain, null when empty.
    RESULTSET_PAGE* GetLastPage() const { return head_ ? head_->prev : nullptr; }
    // Data bytes of page: 496, or fewer for the last page; 0 for null.
    size_t GetPageSize(const RESULTSET_PAGE* page) const;

  private:
    // Advances state to a page with unread bytes; false at the end.
    bool NextReadable(RESULTSET_READ_STATE& state) const;

    ResultSetCache& cache_;
    RESULTSET_PAGE* head_ = nullptr;
    size_t lastFree_ = 0;
    evp_md_ctx_st* md_ = nullptr;
    bool final_ = false;
    bool overflowed_ = false;  // a byte was refused: store nothing more
    uint8_t digest_[16] = {};
    char hash_[33] = {};
};

}  // namespace halden_orvane
