/*
 * Drains the buffer in passes and paces the loop by their outcome. pushOnceDetailed pulls up to
 * kPullLimit events, dead-letters or deletes what sanitizeBatch sets aside, pushes the rest per
 * upload reason, then removes acknowledged events and dead-letters rejected ones. Loop feeds each
 * pass's counts to uploadLogState, which throttles progress lines and prints totals when the
 * backlog drains.
 */
#include "upload/uploader.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "upload/batch.h"
#include "upload/errors.h"

namespace varnel::upload {

// Doubling then clamping: from Loop's 1 s start the waits run 2, 4, 8 … 256, then 300 s; a zero
// input gives 1 s.
Duration backoff(Duration d) {
  Duration next = d * 2;
  if (next > kMaxBackoff) next = kMaxBackoff;
  if (next < kMinBackoff) next = kMinBackoff;
  return next;
}

void uploadLogState::recordProcessed(varnel::Logger* logger, int64_t processed,
                                     int64_t server_processed, Time now) {
  // A pass with nothing done changes nothing; local-only work adds to processedTotal but produces
  // no progress line.
  if (processed <= 0) return;
  processedTotal += processed;
  if (server_processed <= 0) return;
  serverProcessedTotal += server_processed;
  sinceLastLog += server_processed;
  if (lastLogAt.IsZero()) lastLogAt = now;
  // After an error the first answered pass is logged at once, bypassing the 1000-event and 30 s
  // thresholds; the flag stays set through passes with no server answers.
  if (resumingAfterError) {
    if (processed == server_processed) {
      LogIf(logger, "upload resumed after error; server processed {} events", server_processed);
    } else {
      LogIf(logger, "upload resumed after error; server processed {} events ({} processed total)",
            server_processed, processed);
    }
    resumingAfterError = false;
  } else {
    // E.g. 100 answered events a pass, one pass a second: the tenth pass reaches 1000 and logs,
    // unless 30 s passed first.
    if (sinceLastLog < kProgressLogEvents && now.Sub(lastLogAt) < kProgressLogInterval) return;
    LogIf(logger, "upload backlog progress: server processed {} events total ({} since last log)",
          serverProcessedTotal, sinceLastLog);
  }
  sinceLastLog = 0;
  lastLogAt = now;
}

void uploadLogState::recordIdle(varnel::Logger* logger) {
  // An idle pass with nothing processed since the last drain logs nothing and keeps the state,
  // including a pending resumingAfterError.
  if (processedTotal == 0) return;
  if (serverProcessedTotal == 0) {
    LogIf(logger, "upload backlog drained; processed {} local events total", processedTotal);
  } else if (serverProcessedTotal == processedTotal) {
    LogIf(logger, "upload backlog drained; server processed {} events total", serverProcessedTotal);
  } else {
    LogIf(logger, "upload backlog drained; server processed {} events total; processed {} events overall",
          serverProcessedTotal, processedTotal);
  }
  *this = uploadLogState{};
}

PassResult Uploader::pushOnceDetailed(const CancelToken* cancel) {
  // Buffer failures zero both counts, discarding what earlier batches of this pass achieved.
  auto fail = [](Error err) { return PassResult{0, 0, std::move(err)}; };
  Result<std::vector<event::Event>> pulled = Buf->PullBatch(kPullLimit);
  if (!pulled.ok()) return fail(pulled.error());
  if (pulled->empty()) return PassResult{};

  SanitizedBatch batch = sanitizeBatch(*pulled);
  // Invalid events are dead-lettered before dropped ones are deleted, and a failure of either ends
  // the pass before anything is sent.
  if (!batch.invalid_ids.empty()) {
    if (Error err = Buf->DeadLetter(batch.invalid_ids, kReasonClientPrevalidation); !err.ok()) {
      return fail(err);
    }
    logf("dead-lettered {} locally rejected events", batch.invalid_ids.size());
  }
  if (!batch.dropped_ids.empty()) {
    if (Error err = Buf->Delete(batch.dropped_ids); !err.ok()) return fail(err);
    logf("dropped {} low-value local events", batch.dropped_ids.size());
  }
  PassResult out;
  out.processed = static_cast<int64_t>(batch.invalid_ids.size() + batch.dropped_ids.size());
  if (batch.uploadable.empty()) return out;

  for (const uploadBatch& b : splitUploadBatches(batch.uploadable)) {
    Result<BatchResponse> resp = PushEventsWithReason(cancel, BaseURL, Token, DeviceID, b.Reason, b.Events);
    if (!resp.ok()) {
      const HTTPStatusError* status = resp.error().As<HTTPStatusError>();
      // Only a 400 is taken as a verdict on this batch; any other failure ends the pass with the
      // counts so far, leaving later batches buffered.
      if (status == nullptr || status->StatusCode != 400) {
        out.err = resp.error();
        return out;
      }
      std::vector<std::string> ids;
      for (const event::Event& e : b.Events) {
        if (!e.ID.empty()) ids.push_back(e.ID);
      }
      if (Error err = Buf->DeadLetter(ids, kReasonServer400); !err.ok()) return fail(err);
      logf("dead-lettered {} events after server 400 response: {}", ids.size(), truncateLog(status->Body));
      out.processed += static_cast<int64_t>(ids.size());
      continue;
    }
    // Duplicates are deleted like accepted events since the service already holds them; IDs the
    // answer does not mention stay buffered.
    std::vector<std::string> done = std::move(resp->accepted);
    done.insert(done.end(), resp->duplicates.begin(), resp->duplicates.end());
    std::vector<std::string> rejected = rejectedEventIDs(resp->rejected);
    if (!rejected.empty()) {
      if (Error err = Buf->DeadLetter(rejected, kReasonServerRejected); !err.ok()) return fail(err);
      logf("dead-lettered {} server-rejected events", rejected.size());
    }
    if (Error err = Buf->Delete(done); !err.ok()) return fail(err);
    int64_t answered = static_cast<int64_t>(done.size() + rejected.size());
    out.processed += answered;
    out.server_processed += answered;
  }
  return out;
}

void Uploader::Loop(const CancelToken& cancel) {
  Duration wait = kBusyWait;
  uploadLogState state;
  Signal idle_signal;  // never notified: used when there is no buffer
  Signal& notify = Buf != nullptr ? Buf->NotifyCh() : idle_signal;
  while (true) {
    // The first pass also waits: up to wait, or less when the buffer signals new events. Without a
    // buffer the loop only waits in 1 s steps until cancelled.
    if (notify.WaitFor(wait, &cancel) == Signal::WaitResult::kCancelled) return;
    if (Buf == nullptr) continue;
    PassResult pass = pushOnceDetailed(&cancel);
    if (pass.err.Is(ErrRevoked)) {
      logf("token revoked \u2014 stopping uploader");
      return;
    }
    if (!pass.err.ok()) {
      if (cancel.Cancelled()) return;
      wait = backoff(wait);
      logf("upload error: {} (retrying in {})", pass.err.message(), FormatDuration(wait));
      state.recordError();
      continue;
    }
    if (pass.processed > 0) {
      state.recordProcessed(Logger, pass.processed, pass.server_processed, Time::Now());
      wait = kBusyWait;
    } else {
      state.recordIdle(Logger);
      // An empty pass switches to the 60 s idle wait, relying on the buffer's signal to wake
      // sooner.
      wait = kIdleWait;
    }
  }
}

}  // namespace varnel::upload
