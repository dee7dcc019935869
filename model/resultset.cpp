#include "resultset.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "utilif/Digest.h"
#include "utilif/FdIo.h"
#include "utilif/FileSys.h"
#include "utilif/Logger.h"
#include "utilif/MemCheck.h"

namespace halden_orvane {

namespace {
constexpr size_t kSaveGather = 0x80000;
}  // namespace

ResultSetCache& ResultSetCache::Default() {
    static ResultSetCache cache;
    return cache;
}

bool ResultSetCache::Init(size_t bytes) {
    std::lock_guard<std::mutex> lk(mtx_);
    // used_ keeps counting pages still held by result sets: resetting it would let the
    // cache hand out more than its budget and underflow when those pages come back.
    total_ = bytes / RESULTSET_PAGE_SIZE;
    return true;
}

RESULTSET_PAGE* ResultSetCache::Alloc() {
    std::lock_guard<std::mutex> lk(mtx_);
    if (used_ >= total_)
        return nullptr;
    void* mem = usap_malloc_internal(sizeof(RESULTSET_PAGE));
    if (!mem)
        return nullptr;
    memset(mem, 0, sizeof(RESULTSET_PAGE));
    ++used_;
    return static_cast<RESULTSET_PAGE*>(mem);
}

void ResultSetCache::Free(RESULTSET_PAGE* page) {
    if (!page)
        return;
    memset(page, 0, sizeof(*page));
    usap_free_internal(page);
    std::lock_guard<std::mutex> lk(mtx_);
    if (used_ > 0)
        --used_;
}

size_t ResultSetCache::Size() const {
    return TotalPages() * RESULTSET_PAGE_SIZE;
}
size_t ResultSetCache::Used() const {
    return UsedPages() * RESULTSET_PAGE_SIZE;
}
size_t ResultSetCache::Free() const {
    return FreePages() * RESULTSET_PAGE_SIZE;
}

size_t ResultSetCache::UsedPages() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return used_;
}

size_t ResultSetCache::FreePages() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return used_ < total_ ? total_ - used_ : 0;
}

size_t ResultSetCache::TotalPages() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return total_;
}

double ResultSetCache::Usage() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return total_ ? static_cast<double>(used_) / static_cast<double>(total_) : 0.0;
}

ResultSet::ResultSet(ResultSetCache& cache) : cache_(cache) {
    md_ = EVP_MD_CTX_new();
    if (md_ && EVP_DigestInit_ex(md_, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(md_);
        md_ = nullptr;
    }
    if (!md_)
        ORV_CORE_LOG(LOG_ERROR, "MD5 digest unavailable, result set hash stays empty");
}

ResultSet::~ResultSet() {
    if (head_) {
        RESULTSET_PAGE* page = head_;
        do {
            RESULTSET_PAGE* next = page->next;
            cache_.Free(page);
            page = next;
        } while (page != head_);
    }
    EVP_MD_CTX_free(md_);
}

size_t ResultSet::Append(const char* data, size_t len) {
    if (!data || len == 0 || final_) {
        ORV_CORE_LOG(LOG_DEBUG, "invalid data or resultset is end, data discard");
        return 0;
    }
    if (md_)
        EVP_DigestUpdate(md_, data, len);
    // After the first refused byte nothing more is stored, even when pages have come free:
    // a later part stored after the gap would make the set differ from what was delivered.
    if (overflowed_) {
        ORV_CORE_LOG(LOG_DEBUG, "result set store overflow, all or partial result set discard");
        return 0;
    }
    size_t stored = 0;
    while (stored < len) {
        if (lastFree_ == 0) {
            RESULTSET_PAGE* page = cache_.Alloc();
            if (!page) {
                overflowed_ = true;
                ORV_CORE_LOG(LOG_DEBUG,
                             "result set store overflow, all or partial result set discard");
                break;
            }
            if (head_) {
                page->prev = head_->prev;
                page->next = head_;
                head_->prev->next = page;
                head_->prev = page;
            } else {
                page->prev = page->next = page;
                head_ = page;
            }
            lastFree_ = RESULTSET_PAGE_DATA;
        }
        size_t n = std::min(lastFree_, len - stored);
        memcpy(head_->prev->data + (RESULTSET_PAGE_DATA - lastFree_), data + stored, n);
        lastFree_ -= n;
        stored += n;
    }
    return stored;
}

size_t ResultSet::GetPageSize(const RESULTSET_PAGE* page) const {
    if (!page)
        return 0;
    return page == GetLastPage() ? RESULTSET_PAGE_DATA - lastFree_ : RESULTSET_PAGE_DATA;
}

bool ResultSet::NextReadable(RESULTSET_READ_STATE& state) const {
    for (;;) {
        if (!state.page) {
            if (!head_)
                return false;
            state.page = head_;
            state.pos = 0;
        }
        // The size is taken afresh each time, so a reader at the end sees later appends.
        size_t size = GetPageSize(state.page);
        if (state.pos < size) {
            state.left = size - state.pos;
            return true;
        }
        state.left = 0;
        if (state.page->next == head_)
            return false;
        state.page = state.page->next;
        state.pos = 0;
    }
}

bool ResultSet::Read(BYTE_BLOCK& block, RESULTSET_READ_STATE& state) const {
    if (!NextReadable(state)) {
        block = BYTE_BLOCK{};
        return false;
    }
    block.data = state.page->data + state.pos;
    block.len = state.left;
    state.pos += state.left;
    state.left = 0;
    return true;
}

bool ResultSet::ReadByte(char& ch, RESULTSET_READ_STATE& state) const {
    // Pages only grow at the end, so bytes counted in left are always there.
    if (state.left == 0 && !NextReadable(state))
        return false;
    ch = state.page->data[state.pos++];
    --state.left;
    return true;
}

int ResultSet::ReadLine(char* buf, int size, RESULTSET_READ_STATE& state) const {
    if (!buf || size <= 0)
        return -1;
    buf[0] = '\0';
    if (size < 2 || !NextReadable(state))
        return -1;
    const size_t room = static_cast<size_t>(size) - 1;
    size_t n = 0;
    while (n < room && (state.left > 0 || NextReadable(state))) {
        const char* p = state.page->data + state.pos;
        const size_t avail = std::min(state.left, room - n);
        size_t i = 0;
        for (; i < avail; ++i) {
            const char ch = p[i];
            if (ch == '\n' && !state.quoted) {
                state.pos += i + 1;
                state.left -= i + 1;
                buf[n] = '\0';
                return static_cast<int>(n);
            }
            if (ch == '"')
                state.quoted = !state.quoted;
            buf[n++] = ch;
        }
        state.pos += i;
        state.left -= i;
    }
    // A line that exactly fills buf still consumes its line end.
    if (!state.quoted && NextReadable(state) && state.page->data[state.pos] == '\n') {
        ++state.pos;
        --state.left;
    }
    buf[n] = '\0';
    return static_cast<int>(n);
}

std::ptrdiff_t ResultSet::WriteExtract(int fd, const void* data, size_t len) {
    return halden_orvane::WriteFully(fd, data, len) ? static_cast<std::ptrdiff_t>(len) : -1;
}

bool ResultSet::Save(const char* path) const {
    if (!path)
        return false;
    size_t total = 0;
    if (head_) {
        const RESULTSET_PAGE* page = head_;
        do {
            total += GetPageSize(page);
            page = page->next;
        } while (page != head_);
    }
    const size_t cap = std::max<size_t>(1, std::min(total, kSaveGather));
    std::unique_ptr<char[]> gather(new (std::nothrow) char[cap]);
    if (!gather) {
        ORV_CORE_LOG(LOG_ERROR, "no memory to save result set to %s", path);
        return false;
    }
    int fd = halden_orvane::CreateTruncated(path, 0666);
    if (fd < 0) {
        ORV_CORE_LOG(LOG_ERROR, "cannot create result set file %s: %s", path, strerror(errno));
        return false;
    }
    bool ok = true;
    size_t fill = 0;
    auto flush = [&]() {
        if (fill > 0 && WriteExtract(fd, gather.get(), fill) != static_cast<std::ptrdiff_t>(fill))
            ok = false;
        fill = 0;
    };
    if (head_) {
        const RESULTSET_PAGE* page = head_;
        do {
            size_t size = GetPageSize(page), off = 0;
            while (ok && off < size) {
                size_t n = std::min(size - off, cap - fill);
                memcpy(gather.get() + fill, page->data + off, n);
                fill += n;
                off += n;
                if (fill == cap)
                    flush();
            }
            page = page->next;
        } while (ok && page != head_);
    }
    if (ok)
        flush();
    if (!ok)
        ORV_CORE_LOG(LOG_ERROR, "cannot write result set file %s: %s", path, strerror(errno));
    if (!halden_orvane::CloseFd(fd) && ok) {
        ORV_CORE_LOG(LOG_ERROR, "cannot close result set file %s: %s", path, strerror(errno));
        ok = false;
    }
    return ok;
}

const char* ResultSet::GetHash() {
    if (!final_) {
        final_ = true;
        unsigned int len = 0;
        if (md_ && EVP_DigestFinal_ex(md_, digest_, &len) == 1 && len == sizeof(digest_)) {
            const std::string hex = Digest::Hex(digest_, sizeof(digest_));
            memcpy(hash_, hex.c_str(), sizeof(hash_));
        }
    }
    return hash_;
}

}  // namespace halden_orvane
