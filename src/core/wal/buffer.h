// The write-ahead log region: a fixed range of pages right after the header
// page, split into a primary area [0, primary_end) and a secondary area
// [secondary_start, wal_size) (secondary_start = primary_end = 3/4 of the
// region). Records go to the primary area, or to the secondary area while a
// background checkpoint writes its snapshot (secondary_active). There is no
// wrap-around: an area fills until a checkpoint empties the log.
//
// Records are written into cached copies of the region's pages; the file is
// written only by flush_pages (commit, group-commit leader, checkpoints,
// close, and an append finding the cache large). A page is read from the file when a record first touches it after a
// flush (to keep the bytes around the record), so a write costs a copy into
// memory and no system call. A page wholly at or past the active head, inside
// the active area, is not read but starts as zeros: it holds no record, and
// every scan of the log stops at the head, so its old bytes are never needed
// (and zeros can never be mistaken for records).
//
// Positions are byte offsets from the start of the log region; every head is
// a multiple of 8 because every frame is. Not synchronised: the database
// holds its pager mutex and then its log mutex around every use.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/header.h"
#include "core/pager.h"
#include "core/wal/record.h"
#include "util/binary.h"
#include "util/error.h"

namespace morvid {

enum class WalArea : uint8_t { Primary, Secondary };

// The write positions at one moment, to take back what was appended since.
struct WalMark {
  bool secondary_active = false;
  uint64_t head = 0;
  uint64_t primary_head = 0;
  uint64_t secondary_head = 0;
  friend bool operator==(const WalMark&, const WalMark&) = default;
};

// Every position a checkpoint's switch moves when it empties the log: saved
// before, and put back whole when the switch fails, so that none is left
// out. The geometry is not in it: it never changes while the log is open.
struct WalPositions {
  WalMark mark;
  uint64_t tail = 0;
  uint64_t base_txid = 0;
  uint64_t synced_head = 0;
  friend bool operator==(const WalPositions&, const WalPositions&) = default;
};

class WalBuffer {
 public:
  WalBuffer() = default;
  WalBuffer(WalBuffer&&) noexcept = default;
  WalBuffer& operator=(WalBuffer&&) noexcept = default;
  WalBuffer(const WalBuffer&) = delete;  // the cache owns its pages
  WalBuffer& operator=(const WalBuffer&) = delete;

  // Geometry and positions.
  uint64_t wal_offset = 0;       // byte offset of the region in the file
  uint64_t wal_size = 0;         // region size in bytes
  uint64_t head = 0;             // just past the last record of the active area
  uint64_t tail = 0;             // first record of the primary area not yet in the snapshot
  uint64_t page_size = 0;
  uint64_t primary_end = 0;      // the primary area is [0, primary_end)
  uint64_t secondary_start = 0;  // == primary_end
  uint64_t secondary_size = 0;   // wal_size - primary_end
  uint64_t primary_head = 0;
  uint64_t secondary_head = 0;   // at least secondary_start
  bool secondary_active = false;
  // Records with a smaller txid belong to a log generation that a checkpoint
  // already folded into the snapshot: scans stop at them (see core/header.h).
  uint64_t base_txid = 0;
  // Log bytes of the primary area below this position are on stable storage.
  uint64_t synced_head = 0;

  // The log described by the header, with an empty page cache. A stored
  // primary head of 0 means the header's head; a stored secondary head of 0
  // means the secondary area's start, and while the secondary area is active a
  // head inside it that is past that stored position continues it.
  static WalBuffer from_header(const DbHeader& h);
  // Copies head, tail, primary_head, secondary_head, secondary_active and the
  // two log guards (base_txid, synced_head) into h.
  void store_positions(DbHeader& h) const;

  // Copies bytes into the cached pages at a file offset, reading a page from
  // the file the first time it is touched. On a read error the pages already
  // changed by this call stay changed.
  Status write_at(uint64_t file_offset, ByteSpan data, Pager& pager);
  // `len` bytes at a file offset as the file will hold them after a flush
  // (cached pages where present, the file elsewhere; nothing gets cached).
  Result<Bytes> read_at(uint64_t file_offset, uint64_t len, Pager& pager);
  // The same into a caller's buffer. Each run of pages the cache does not
  // hold is one read from the file; past the file's end reads as zeros.
  Status read_into(uint64_t file_offset, std::span<uint8_t> out, Pager& pager);
  // The first file offset at or after `file_offset` whose byte a read may
  // find nonzero: the bytes before it (up to UINT64_MAX when nothing
  // follows) lie in a hole of the file that no cached page covers.
  uint64_t next_data_at(uint64_t file_offset, Pager& pager) const;

  // Appends whole frames (one record, or a bulk transaction's record buffer)
  // at the active head, then moves that head and `head` past them. Fails with
  // WalBufferFull when the active area has no room for all of them (nothing is
  // written; frames never cross into the other area) and with Internal "WAL
  // batch bytes must be alignment-sized" when the length is not a multiple of
  // 8. An empty span does nothing. When the cached pages have grown past
  // 256 KiB, it first writes them to the file (all but the page of the
  // head, which stays cached), so that a large transaction's records are not
  // held in memory until its commit. That is safe at any moment: no scan
  // reads past the head page 0 names, which only a commit moves, and the
  // bytes before it are written unchanged; a torn write leaves each sector
  // old or new, the same below that head. Should that write fail, nothing is
  // appended and the cache stays whole, as after a failed flush.
  Status append_frames(ByteSpan frames, Pager& pager);

  // The records of an area in log order: the primary area from tail to its
  // head, the secondary area from its start to its head. The scan stops at a
  // zero length word, at a record that does not parse and at a record that
  // would run past the area's head. `next_offset` of each record is the log
  // position just past it.
  Result<std::vector<ParsedWalRecord>> read_region_records(WalArea area, Pager& pager);
  // The frames of the same records, byte for byte as the log holds them, in
  // one buffer read at once: what moving an area's records costs grows with
  // their bytes, not with their count.
  Result<Bytes> area_frames(WalArea area, Pager& pager);

  // The frames of the given transactions that the log holds, in log order
  // (the primary area from the tail, then the secondary area), each frame
  // copied whole into out[i] for txids[i]; Begin, Commit and Rollback
  // records are left out. The scan stops where read_region_records stops. It
  // reads the log a window at a time, so it holds little beyond the frames.
  Result<std::vector<Bytes>> transaction_frames(std::span<const uint64_t> txids, Pager& pager);

  // Writes every cached page to the file (a run of consecutive pages in one
  // vectored write, straight from the cache) and empties the cache. The first failing write is returned and the cache is
  // kept whole, so the next flush writes every page again. No sync: the caller
  // forces the file to stable storage when its sync mode asks for it.
  Status flush_pages(Pager& pager);

  // The active area's head, and the bytes left in the active area.
  uint64_t active_head() const { return secondary_active ? secondary_head : primary_head; }
  uint64_t room() const;
  // Used fraction of the active area: its write position over its size,
  // counted from the area's start (the primary area's from 0, not from the
  // tail). The one measure of log usage: the automatic checkpoint, the
  // close-time checkpoint and the compaction advice compare it. An area of
  // size 0 has no room, so it reads as full.
  double used_fraction() const;
  // Bytes of records in the active area, for the statistics: counted from
  // the tail in the primary area, so unlike the fraction it leaves out what
  // lies below the tail.
  uint64_t active_record_bytes() const;

  WalMark mark() const { return WalMark{secondary_active, head, primary_head, secondary_head}; }
  // The positions as one value, and putting them back as they were saved
  // (the page cache is left as it is).
  WalPositions positions() const { return WalPositions{mark(), tail, base_txid, synced_head}; }
  void restore(const WalPositions& saved);
  // Takes back everything appended since `m`: the bytes between the mark and
  // the active head are zeroed in the cached pages (so a later flush also
  // clears any copy already written to the file) and the positions return to
  // the mark. Internal error when the active area changed since the mark or
  // the mark lies beyond the head.
  Status rewind(const WalMark& m, Pager& pager);

  // The empty log of a blocking checkpoint: every position back to its area's
  // start, the secondary area inactive, the page cache dropped unwritten.
  // base_txid stays: the caller sets the one of the new log generation.
  void reset_empty();
  // Stops using the secondary area, whose records the caller moves itself:
  // the primary area's log ends at `pos` (where its intact records end, at
  // most its head), the next record goes there, and the synced head stays
  // below it.
  void resume_primary_at(uint64_t pos);
  // Cuts the primary area's log at `pos` (at most the head): the bytes from
  // there to the head are zeroed in the cached pages, so no later scan can
  // read what lay there, and the heads move back to `pos`.
  Status cut_primary_at(uint64_t pos, Pager& pager);
  // Zeroes log bytes [pos, pos + len) in the cached pages; no position moves.
  Status zero_log(uint64_t pos, uint64_t len, Pager& pager) { return zero_at(wal_offset + pos, len, pager); }
  // The file was forced to stable storage with every cached page written.
  void note_synced();
  // Every byte of the log up to its head is on stable storage: no page is
  // cached, the primary area is active and its synced head is its head.
  bool all_synced() const { return page_cache_.empty() && !secondary_active && synced_head == primary_head; }
  // Drops the cached pages without writing them.
  void drop_page_cache();

  size_t cached_page_count() const { return page_cache_.size(); }
  // The cached copy (page_size bytes) of the page starting at a file offset,
  // or null.
  const uint8_t* cached_page(uint64_t page_offset) const;

 private:
  // The cached page at a file offset, loaded when missing. The caller
  // overwrites bytes [from, from + len) of it right away, with no failure
  // in between, so a page that starts as zeros is zeroed only around them.
  Result<uint8_t*> page_for_write(uint64_t page_offset, uint64_t from, uint64_t len, Pager& pager);
  // The page at this file offset lies wholly in the active area at or past
  // its head.
  bool page_is_unused(uint64_t page_offset) const;
  // [start, end) of an area's records: from the tail in the primary area.
  std::pair<uint64_t, uint64_t> area_bounds(WalArea area) const;
  // flush_pages for every cached page but the one holding the active head,
  // which stays cached (the next append continues it).
  Status write_back_before_head(Pager& pager);
  Status zero_at(uint64_t file_offset, uint64_t len, Pager& pager);
  using PageBuffer = std::unique_ptr<uint8_t[]>;  // exactly page_size bytes
  void recycle(PageBuffer page);

  // Page start offset in the file -> that page's bytes. A new buffer is left
  // uninitialised: page_for_write reads or zeroes every byte the caller does
  // not write.
  std::unordered_map<uint64_t, PageBuffer> page_cache_;
  // The page the last write touched (a buffer stays put until dropped).
  uint64_t last_page_offset_ = UINT64_MAX;
  uint8_t* last_page_ = nullptr;
  // Page buffers kept after a flush for the next pages to load.
  std::vector<PageBuffer> spare_pages_;
  // Kept between flushes: the cached pages in file order, and one run of them.
  std::vector<std::pair<uint64_t, const uint8_t*>> flush_order_;
  std::vector<ByteSpan> flush_run_;
};

// Encodes the record and appends its frame at the active head (see
// WalBuffer::append_frames).
Status write_wal_record(WalBuffer& wal, const WalRecord& record, Pager& pager);

}  // namespace morvid
