#pragma once
// Text extraction: everything other modules use of it.
#include "text/doc_kind.hpp"
#include "text/keywords.hpp"
#include "text/pdf_meta.hpp"
#include "text/plain_text.hpp"
#include "text/probe.hpp"
#include "text/xml_text.hpp"
#include "text/zip_text.hpp"
