// Statistics queries shared by an open Buffer and the read-only ReadStats.
#ifndef VARNEL_BUFFER_STATS_QUERY_H_
#define VARNEL_BUFFER_STATS_QUERY_H_

#include <sqlite3.h>

#include <cstdint>

#include "base/error.h"
#include "base/result.h"
#include "buffer/buffer.h"

namespace varnel::buffer {

// Row count and payload + nonce bytes of `events` when the caller already
// knows them.
struct KnownTotals {
  int64_t rows = 0;
  int64_t bytes = 0;
};

// Waiting rows, dead letters and eviction counters of `db`. With `known`,
// the waiting rows are not summed again (only their oldest time is read,
// through the created_at index when there is one). A missing
// dead_letter_events or buffer_counters table reads as zero; a failure on
// events or any other failure on buffer_counters is returned.
Result<Stats> queryStats(sqlite3* db, const KnownTotals* known = nullptr);

struct EvictionStats {
  int64_t total = 0;
  int64_t last_evicted_millis = 0;
  bool has_last_evicted = false;
};
Result<EvictionStats> queryEvictionStats(sqlite3* db);

}  // namespace varnel::buffer

#endif  // VARNEL_BUFFER_STATS_QUERY_H_
