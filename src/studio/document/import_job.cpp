/*
 * Runs import_document on a detached thread and returns the receiving end of a one-slot channel;
 * the thread's lambda owns the path and the sender, so it needs nothing from the caller's stack.
 */
#include "studio/document/import_job.hpp"

#include <utility>

#include "common/thread.hpp"

namespace ombrix::reader {

Result<Receiver<Result<ImportedText>>> spawn_import(std::filesystem::path path) {
    auto [tx, rx] = channel_one_slot<Result<ImportedText>>();
    auto thread = NamedThread::spawn(kImportThreadName, [tx = std::move(tx), path = std::move(path)]() mutable {
        (void)tx.send(import_document(path));  // a receiver that is gone has stopped caring
    });
    if (!thread) return fail_with(std::move(thread.error()).with_context("import could not start"));
    thread->detach();
    return std::move(rx);
}

}  // namespace ombrix::reader
