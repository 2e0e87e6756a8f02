/*
 * Keeps the log region's positions and a write-back cache of its pages. Appends and zeroing copy
 * bytes into cached page copies through page_for_write, and reads merge cached pages with the
 * file. flush_pages writes the cache back in sorted runs of consecutive pages. Positions are
 * relative to the log region, while the cache is keyed by absolute file offsets, so every page
 * access first adds wal_offset. The record scans read through the cache, so they see appended
 * records that are not yet flushed. Whatever drops or moves cached pages must also reset the
 * one-page shortcut (last_page_offset_, last_page_), as drop_page_cache and write_back_before_head
 * do.
 */
#include "core/wal/buffer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/wal/log_window.h"

namespace morvid {
namespace {

// Page buffers kept for reuse after the cache is dropped; recycle frees any buffer beyond this
// count.
constexpr size_t kMaxSparePages = 16;
// The flush's page lists stay allocated up to this many pages (a few KiB).
constexpr size_t kMaxKeptFlushEntries = 256;

// Past this many bytes of cached pages an append first writes them to the
// file (see append_frames).
constexpr uint64_t kCachedBytesWrittenBack = uint64_t{256} << 10;

// Clamps to UINT64_MAX instead of wrapping, so a header with huge counts yields an out-of-range
// offset rather than a small wrong one; for example 2^40 * 2^30 gives UINT64_MAX.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Three quarters of the region, computed in double precision and truncated.
uint64_t primary_area_size(uint64_t wal_size) {
  const double x = static_cast<double>(wal_size) * 0.75;
  // The negated comparison also returns 0 for NaN. Example: wal_size 409600 gives 307200.
  if (!(x > 0)) return 0;
  // 2^64 as a double; converting it or anything larger to uint64_t would be undefined, so it
  // saturates instead.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

DbError page_number_too_large(uint64_t page) {
  return DbError::make(DbError::Kind::Internal, "WAL page " + std::to_string(page) + " exceeds 32-bit page numbers");
}

}  // namespace

WalBuffer WalBuffer::from_header(const DbHeader& h) {
  WalBuffer w;
  w.page_size = h.page_size;
  w.wal_offset = saturating_mul(h.log_start_page, h.page_size);
  w.wal_size = saturating_mul(h.log_page_count, h.page_size);
  w.head = h.head;
  w.tail = h.tail;
  w.secondary_active = h.secondary_active != 0;
  // The min keeps primary_end within wal_size, so the subtraction for secondary_size below cannot
  // wrap.
  w.primary_end = std::min(primary_area_size(w.wal_size), w.wal_size);
  w.secondary_start = w.primary_end;
  w.secondary_size = w.wal_size - w.primary_end;
  w.primary_head = h.primary_head != 0 ? h.primary_head : h.head;
  const uint64_t stored_secondary = h.secondary_head != 0 ? h.secondary_head : w.secondary_start;
  // Example: secondary_start 307200, stored secondary head 0 (read as 307200), secondary active
  // and h.head 307456 gives secondary_head 307456; a stored head past the start is kept as it is.
  w.secondary_head = (w.secondary_active && h.head >= w.secondary_start && stored_secondary <= w.secondary_start)
                         ? h.head
                         : stored_secondary;
  w.base_txid = h.log_base_txid;
  // The synced position only ever describes the primary area, so it never exceeds the primary
  // head.
  w.synced_head = std::min(h.log_synced_head, w.primary_head);
  return w;
}

void WalBuffer::store_positions(DbHeader& h) const {
  h.head = head;
  h.tail = tail;
  h.primary_head = primary_head;
  h.secondary_head = secondary_head;
  h.secondary_active = secondary_active ? 1 : 0;
  h.log_base_txid = base_txid;
  h.log_synced_head = synced_head;
}

// ---- cached pages ----

Result<uint8_t*> WalBuffer::page_for_write(uint64_t page_offset, uint64_t from, uint64_t len, Pager& pager) {
  // Shortcut for consecutive writes into the same page. The pointer stays valid because a cached
  // buffer lives behind a unique_ptr until it is dropped.
  if (page_offset == last_page_offset_) return last_page_;
  auto it = page_cache_.find(page_offset);
  if (it == page_cache_.end()) {
    const uint64_t page_no = page_offset / page_size;
    // The pager addresses pages with 32 bits; the check comes before any buffer is taken.
    if (page_no > UINT32_MAX) return fail(page_number_too_large(page_no));
    PageBuffer page;
    if (!spare_pages_.empty()) {
      page = std::move(spare_pages_.back());
      spare_pages_.pop_back();
    } else {
      page = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(page_size));
    }
    // No file read for a page that holds no records yet: only the bytes around the caller's range
    // are zeroed. Example: page_size 4096, from 100, len 200 zeroes 0..100 and 300..4096.
    if (page_is_unused(page_offset)) {
      std::memset(page.get(), 0, static_cast<size_t>(from));
      std::memset(page.get() + from + len, 0, static_cast<size_t>(page_size - from - len));
    } else if (auto read = pager.read_page_into(static_cast<uint32_t>(page_no),
                                                std::span<uint8_t>(page.get(), static_cast<size_t>(page_size)));
               !read) {
      // A failed read returns the buffer to the spares, and nothing is cached for this offset.
      recycle(std::move(page));
      return fail(std::move(read).error());
    }
    it = page_cache_.emplace(page_offset, std::move(page)).first;
  }
  last_page_offset_ = page_offset;
  last_page_ = it->second.get();
  return last_page_;
}

bool WalBuffer::page_is_unused(uint64_t page_offset) const {
  // Offsets below the region, such as the header page, always count as used.
  if (page_offset < wal_offset) return false;
  const uint64_t pos = page_offset - wal_offset;
  const uint64_t area_end = secondary_active ? wal_size : primary_end;
  // The page must start at or past the active head and end inside the active area; pos <= area_end
  // is tested first so that area_end - pos cannot wrap. Example: primary_end 12288, head 5000,
  // page_size 4096: the page at log position 4096 is read from the file, while the one at 8192
  // starts as zeros.
  return pos >= active_head() && pos <= area_end && area_end - pos >= page_size;
}

Status WalBuffer::write_at(uint64_t file_offset, ByteSpan data, Pager& pager) {
  uint64_t pos = 0;
  while (pos < data.size()) {
    const uint64_t at = file_offset + pos;
    const uint64_t page_offset = at - at % page_size;
    const uint64_t in_page = at - page_offset;
    // Splits the copy at page boundaries. Example: page_size 4096, 200 bytes at offset 4000 become
    // 96 bytes into page 0 and then 104 into page 4096.
    const uint64_t n = std::min<uint64_t>(page_size - in_page, data.size() - pos);
    uint8_t* page = MORVID_TRY(page_for_write(page_offset, in_page, n, pager));
    std::memcpy(page + in_page, data.data() + pos, static_cast<size_t>(n));
    pos += n;
  }
  return {};
}

// Same page walk as write_at, but it writes zeros; going through the cache means the zeros also
// reach the file on the next flush.
Status WalBuffer::zero_at(uint64_t file_offset, uint64_t len, Pager& pager) {
  uint64_t pos = 0;
  while (pos < len) {
    const uint64_t at = file_offset + pos;
    const uint64_t page_offset = at - at % page_size;
    const uint64_t in_page = at - page_offset;
    const uint64_t n = std::min<uint64_t>(page_size - in_page, len - pos);
    uint8_t* page = MORVID_TRY(page_for_write(page_offset, in_page, n, pager));
    std::memset(page + in_page, 0, static_cast<size_t>(n));
    pos += n;
  }
  return {};
}

Result<Bytes> WalBuffer::read_at(uint64_t file_offset, uint64_t len, Pager& pager) {
  Bytes out(static_cast<size_t>(len));
  MORVID_TRY(read_into(file_offset, out, pager));
  return out;
}

Status WalBuffer::read_into(uint64_t file_offset, std::span<uint8_t> out, Pager& pager) {
  const uint64_t end = file_offset + out.size();
  uint64_t at = file_offset;
  while (at < end) {
    const uint64_t page_offset = at - at % page_size;
    uint8_t* dst = out.data() + (at - file_offset);
    // A cached page is copied from memory up to its own end or the request's end, whichever comes
    // first.
    if (auto it = page_cache_.find(page_offset); it != page_cache_.end()) {
      const uint64_t n = std::min(page_offset + page_size, end) - at;
      std::memcpy(dst, it->second.get() + (at - page_offset), static_cast<size_t>(n));
      at += n;
      continue;
    }
    uint64_t run_end = page_offset + page_size;
    // With nothing cached, the rest of the request is one run. Otherwise the run grows over
    // following pages until one is cached, so each gap costs a single file read.
    if (page_cache_.empty()) {
      run_end = std::max(run_end, end);
    } else {
      while (run_end < end && !page_cache_.contains(run_end)) run_end += page_size;
    }
    run_end = std::min(run_end, end);
    const uint64_t last_page = (run_end - 1) / page_size;
    if (last_page > UINT32_MAX) return fail(page_number_too_large(last_page));
    const uint64_t n = run_end - at;
    const uint64_t file_length = pager.file_length();
    // Only bytes below the file's length are read. Example: file_length 10000, at 8192, n 4096
    // reads 1808 bytes and zeroes the remaining 2288.
    const uint64_t readable = at < file_length ? std::min(n, file_length - at) : 0;
    const size_t got = readable == 0 ? 0 : MORVID_TRY(pager.file().read_at(at, dst, static_cast<size_t>(readable)));
    std::memset(dst + got, 0, static_cast<size_t>(n - got));  // a short read leaves zeros, as a page read does
    at = run_end;
  }
  return {};
}

uint64_t WalBuffer::next_data_at(uint64_t file_offset, Pager& pager) const {
  uint64_t next = pager.file().next_data(file_offset);
  // When the file has data right at file_offset, no cached page can make the answer earlier.
  if (next == file_offset) return next;
  // A cached page holds what the file will: it counts as data.
  for (const auto& [offset, page] : page_cache_) {
    // A cached page overlapping [file_offset, next) pulls the answer down to its start, but never
    // below file_offset.
    if (offset + page_size > file_offset && offset < next) next = std::max(offset, file_offset);
  }
  return next;
}

const uint8_t* WalBuffer::cached_page(uint64_t page_offset) const {
  auto it = page_cache_.find(page_offset);
  return it == page_cache_.end() ? nullptr : it->second.get();
}

void WalBuffer::recycle(PageBuffer page) {
  if (spare_pages_.size() < kMaxSparePages) spare_pages_.push_back(std::move(page));
}

void WalBuffer::drop_page_cache() {
  for (auto& [offset, page] : page_cache_) recycle(std::move(page));
  page_cache_.clear();
  // Clearing the shortcut is required: its pointer would otherwise refer to a buffer that has been
  // recycled or freed.
  last_page_offset_ = UINT64_MAX;
  last_page_ = nullptr;
}

Status WalBuffer::flush_pages(Pager& pager) {
  if (page_cache_.empty()) return {};
  flush_order_.clear();
  for (const auto& [offset, page] : page_cache_) flush_order_.emplace_back(offset, page.get());
  // Sorted by file offset, so that adjacent pages end up next to each other and can form runs.
  std::sort(flush_order_.begin(), flush_order_.end());

  size_t i = 0;
  while (i < flush_order_.size()) {
    size_t j = i + 1;
    while (j < flush_order_.size() && flush_order_[j].first == flush_order_[j - 1].first + page_size) ++j;
    const uint64_t first_page = flush_order_[i].first / page_size;
    if (first_page + (j - i) - 1 > UINT32_MAX) return fail(page_number_too_large(first_page + (j - i) - 1));
    flush_run_.clear();
    for (size_t k = i; k < j; ++k) flush_run_.emplace_back(flush_order_[k].second, static_cast<size_t>(page_size));
    // An error returns here, before drop_page_cache, so every page stays cached and the next flush
    // writes them all again.
    MORVID_TRY(pager.write_pages(static_cast<uint32_t>(first_page), flush_run_));
    i = j;
  }
  drop_page_cache();
  // After an unusually large flush, the reused vectors are released so their capacity is not held
  // indefinitely.
  if (flush_order_.capacity() > kMaxKeptFlushEntries) {
    decltype(flush_order_)().swap(flush_order_);
    decltype(flush_run_)().swap(flush_run_);
  }
  return {};
}

// ---- records ----

uint64_t WalBuffer::room() const {
  if (secondary_active) {
    // A secondary head below the area's start is treated as no room.
    if (secondary_head < secondary_start) return 0;
    const uint64_t used = secondary_head - secondary_start;
    return used >= secondary_size ? 0 : secondary_size - used;
  }
  return primary_head >= primary_end ? 0 : primary_end - primary_head;
}

double WalBuffer::used_fraction() const {
  if (secondary_active) {
    if (secondary_size == 0) return 1.0;
    const uint64_t used = secondary_head > secondary_start ? secondary_head - secondary_start : 0;
    return static_cast<double>(used) / static_cast<double>(secondary_size);
  }
  if (primary_end == 0) return 1.0;
  // Measured from 0, not from the tail. Example: primary_head 153600 over primary_end 307200 is
  // 0.5.
  return static_cast<double>(primary_head) / static_cast<double>(primary_end);
}

uint64_t WalBuffer::active_record_bytes() const {
  if (secondary_active) return secondary_head > secondary_start ? secondary_head - secondary_start : 0;
  return primary_head > tail ? primary_head - tail : 0;
}

Status WalBuffer::write_back_before_head(Pager& pager) {
  const uint64_t at = wal_offset + active_head();
  const uint64_t head_page = at - at % page_size;
  PageBuffer kept;
  // The page holding the active head is taken out before the flush and put back afterwards,
  // whether or not the flush succeeds.
  if (auto it = page_cache_.find(head_page); it != page_cache_.end()) {
    kept = std::move(it->second);
    page_cache_.erase(it);
  }
  const Status written = flush_pages(pager);
  if (kept) {
    // A successful flush drops the cache and clears the shortcut; it is pointed at the kept page
    // again because the next append continues that page.
    last_page_offset_ = head_page;
    last_page_ = kept.get();
    page_cache_.emplace(head_page, std::move(kept));
  }
  return written;
}

Status WalBuffer::append_frames(ByteSpan frames, Pager& pager) {
  if (frames.empty()) return {};
  if (frames.size() % 8 != 0) return fail(DbError::Kind::Internal, "WAL batch bytes must be alignment-sized");
  // The room check comes before any write, so a batch that does not fit changes nothing.
  if (room() < frames.size()) return fail(DbError::Kind::WalBufferFull);
  // With 4096-byte pages, this triggers once 64 pages are cached.
  if (page_cache_.size() * page_size >= kCachedBytesWrittenBack) MORVID_TRY(write_back_before_head(pager));
  MORVID_TRY(write_at(wal_offset + active_head(), frames, pager));
  // Both the active area's head and head move by the same amount, and only after the write has
  // succeeded.
  if (secondary_active) {
    secondary_head += frames.size();
    head = secondary_head;
  } else {
    primary_head += frames.size();
    head = primary_head;
  }
  return {};
}

Status WalBuffer::rewind(const WalMark& m, Pager& pager) {
  // The mark's position in the area that was active when it was taken.
  const uint64_t from = m.secondary_active ? m.secondary_head : m.primary_head;
  const uint64_t to = active_head();
  if (m.secondary_active != secondary_active || from > to) {
    return fail(DbError::Kind::Internal, "WAL rewind past a changed log area");
  }
  // Zeroes the bytes appended since the mark, so a later scan stops at the mark rather than
  // reading stale frames.
  MORVID_TRY(zero_at(wal_offset + from, to - from, pager));
  // synced_head describes the primary area only, so it is lowered there and nowhere else.
  if (!secondary_active) synced_head = std::min(synced_head, from);
  head = m.head;
  primary_head = m.primary_head;
  secondary_head = m.secondary_head;
  return {};
}

void WalBuffer::restore(const WalPositions& saved) {
  secondary_active = saved.mark.secondary_active;
  head = saved.mark.head;
  primary_head = saved.mark.primary_head;
  secondary_head = saved.mark.secondary_head;
  tail = saved.tail;
  base_txid = saved.base_txid;
  synced_head = saved.synced_head;
}

void WalBuffer::reset_empty() {
  head = 0;
  tail = 0;
  primary_head = 0;
  // The secondary head's empty position is its area's start, not 0.
  secondary_head = secondary_start;
  secondary_active = false;
  synced_head = 0;
  drop_page_cache();
}

void WalBuffer::resume_primary_at(uint64_t pos) {
  secondary_active = false;
  secondary_head = secondary_start;
  primary_head = pos;
  head = pos;
  synced_head = std::min(synced_head, pos);
}

Status WalBuffer::cut_primary_at(uint64_t pos, Pager& pager) {
  // Precondition: the primary area is active and pos lies at or below its head; otherwise nothing
  // is zeroed or moved.
  if (secondary_active || pos > primary_head) return fail(DbError::Kind::Internal, "WAL cut outside the primary area");
  MORVID_TRY(zero_at(wal_offset + pos, primary_head - pos, pager));
  primary_head = pos;
  head = pos;
  synced_head = std::min(synced_head, pos);
  return {};
}

void WalBuffer::note_synced() {
  // Only in the primary area and with nothing left cached does the file hold the whole log up to
  // the head.
  if (page_cache_.empty() && !secondary_active) synced_head = primary_head;
}

std::pair<uint64_t, uint64_t> WalBuffer::area_bounds(WalArea area) const {
  // The head is clamped to its area's end, so a position past it can never widen a scan.
  if (area == WalArea::Primary) return {tail, std::min(primary_head, primary_end)};
  return {secondary_start, std::min(secondary_head, wal_size)};
}

Result<std::vector<ParsedWalRecord>> WalBuffer::read_region_records(WalArea area, Pager& pager) {
  const auto [start, end] = area_bounds(area);
  std::vector<ParsedWalRecord> records;
  if (end <= start) return records;
  const Bytes bytes = MORVID_TRY(read_at(wal_offset + start, end - start, pager));
  for (const WalFrameView& f : scan_wal_frames(bytes, 0, bytes.size(), base_txid)) {
    ParsedWalRecord r;
    r.record_type = f.record_type;
    r.flags = f.flags;
    r.txid = f.txid;
    r.payload.assign(f.payload.begin(), f.payload.end());
    // Frame offsets count from the start of the buffer; adding start turns them into log
    // positions.
    r.next_offset = start + f.next_offset;
    records.push_back(std::move(r));
  }
  return records;
}

Result<Bytes> WalBuffer::area_frames(WalArea area, Pager& pager) {
  const auto [start, end] = area_bounds(area);
  if (end <= start) return Bytes{};
  Bytes bytes = MORVID_TRY(read_at(wal_offset + start, end - start, pager));
  const std::vector<WalFrameView> frames = scan_wal_frames(bytes, 0, bytes.size(), base_txid);
  // Cuts the read bytes at the end of the last intact frame. Example: 1000 bytes read and the last
  // frame ending at 960 leaves 960.
  bytes.resize(frames.empty() ? 0 : static_cast<size_t>(frames.back().next_offset));
  return bytes;
}

Result<std::vector<Bytes>> WalBuffer::transaction_frames(std::span<const uint64_t> txids, Pager& pager) {
  std::vector<Bytes> out(txids.size());
  // Reads [start, end) a window at a time up to where the records end.
  const auto scan = [&](uint64_t start, uint64_t end) -> Status {
    if (end <= start) return {};
    LogWindow window(*this, pager, start, end);
    for (uint64_t pos = start;;) {
      const std::optional<LogWindow::Frame> f = MORVID_TRY(window.frame_at(pos));
      // The scan stops at the first position without a valid frame, or at a frame from an older
      // log generation.
      if (!f || f->txid < base_txid) return {};
      const auto type = static_cast<WalRecordType>(f->record_type);
      if (type != WalRecordType::Begin && type != WalRecordType::Commit && type != WalRecordType::Rollback) {
        if (auto it = std::find(txids.begin(), txids.end(), f->txid); it != txids.end()) {
          Bytes& to = out[static_cast<size_t>(it - txids.begin())];
          // The frame is copied in chunks no larger than the window, because one request through
          // the window is limited to its capacity.
          for (uint64_t at = pos; at < f->next;) {
            const uint64_t n = std::min(window.capacity(), f->next - at);
            const uint8_t* p = MORVID_TRY(window.at(at, n));
            to.insert(to.end(), p, p + n);
            at += n;
          }
        }
      }
      pos = f->next;
    }
  };
  // The primary area is scanned from the tail first and the secondary area after it, which gives
  // log order.
  MORVID_TRY(scan(tail, std::min(primary_head, primary_end)));
  MORVID_TRY(scan(secondary_start, std::min(secondary_head, wal_size)));
  return out;
}

Status write_wal_record(WalBuffer& wal, const WalRecord& record, Pager& pager) {
  const Bytes frame = MORVID_TRY(encode_wal_record(record));
  return wal.append_frames(frame, pager);
}

}  // namespace morvid
