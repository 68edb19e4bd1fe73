/*
 * Runs queries straight through Firebird's client interface and keeps the rows as raw message
 * bytes, with no decoding of columns. The connection parameters are built once in the constructor
 * and reused by each Attach. Select uses the attachment without testing it, so Attach has to come
 * first, and it opens and commits a transaction of its own on each call.
 */
#include "TBareClient.h"

#include <algorithm>

namespace {

constexpr unsigned kSqlDialect = 3;

// The transaction parameters of TMyDB: write, read_committed, rec_version, nowait.
const unsigned char kTpb[] = {
    isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_nowait};

}  // namespace

TBareClient::TBareClient(const QString& pPath, bool pAsyncWrites)
    : master(Firebird::fb_get_master_interface())
    , status(master->getStatus())
    , provider(master->getDispatcher())
    , path(pPath.toUtf8())
{
    Firebird::IXpbBuilder* dpb =
        master->getUtilInterface()->getXpbBuilder(&status, Firebird::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&status, isc_dpb_lc_ctype, "WIN1252");
    dpb->insertString(&status, isc_dpb_user_name, "SYSDBA");
    // The path is held as UTF-8, and this tag makes Firebird read it that way.
    dpb->insertTag(&status, isc_dpb_utf8_filename);
    if (pAsyncWrites) {
        // Zero turns forced writes off, so written pages may wait in the system's cache.
        dpb->insertInt(&status, isc_dpb_force_write, 0);
    }
    // Copied out because dispose() ends the builder's buffer, while Attach needs the bytes later.
    dpbBytes.assign(dpb->getBuffer(&status), dpb->getBuffer(&status) + dpb->getBufferLength(&status));
    dpb->dispose();
}

TBareClient::~TBareClient()
{
    // Detach still uses status, so status goes last.
    Detach();
    provider->release();
    status.dispose();
}

void TBareClient::Attach()
{
    attachment =
        provider->attachDatabase(&status, path.constData(), static_cast<unsigned>(dpbBytes.size()), dpbBytes.data());
}

void TBareClient::Detach()
{
    // The null test lets the destructor follow an explicit Detach.
    if (attachment) {
        attachment->detach(&status);
        attachment = nullptr;
    }
}

size_t TBareClient::Select(const QByteArray& pSQL)
{
    Firebird::ITransaction* tra = attachment->startTransaction(&status, sizeof(kTpb), kTpb);
    Firebird::IStatement* statement = attachment->prepare(&status,
                                                          tra,
                                                          static_cast<unsigned>(pSQL.size()),
                                                          pSQL.constData(),
                                                          kSqlDialect,
                                                          Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    statement->getType(&status);
    Firebird::IMessageMetadata* outMeta = statement->getOutputMetadata(&status);
    outMeta->getCount(&status);
    std::vector<unsigned char> buffer(outMeta->getMessageLength(&status));
    Firebird::IMessageMetadata* inMeta = statement->getInputMetadata(&status);
    inMeta->getCount(&status);
    // A query without parameters has message length 0; one byte keeps data() a real pointer.
    std::vector<unsigned char> inBuffer(std::max(1u, inMeta->getMessageLength(&status)));
    Firebird::IResultSet* cursor = statement->openCursor(&status, tra, inMeta, inBuffer.data(), outMeta, 0);
    std::vector<std::vector<unsigned char>> rows;
    // Each fetch overwrites buffer, so every row is copied; three rows fetched return 3.
    while (cursor->fetchNext(&status, buffer.data()) == Firebird::IStatus::RESULT_OK) {
        rows.push_back(buffer);
    }
    cursor->close(&status);
    outMeta->release();
    inMeta->release();
    statement->free(&status);
    tra->commit(&status);
    return rows.size();
}
