#pragma once

#include "util/EQuillonError.h"

// A host query step that cannot go on (a tests query that could not run);
// caught by TClient::ProcessQuery, which then queues no answer.
class EQueryError final : public EQuillonError
{
public:
    using EQuillonError::EQuillonError;
};
