/*
 * davro_kuv URI handling: splitting a URI text into a record of parts.
 *
 * kuv_xapi_open_uri splits a text such as "ftp://user:secret@192.0.2.10:21/pub"
 * into a new uri_record; kuv_xapi_close_uri releases it. Nothing is opened or
 * resolved and the scheme is only recorded. The parser is tolerant: it never
 * reports a syntax error, it fills what it recognises and leaves the other
 * fields NULL. Its rules are the library's own and differ from the URI
 * standard on purpose:
 *   - a host part without any "." is not taken as a host: "tcp://myhost:80/x"
 *     has no host and the path "//myhost:80/x";
 *   - a name without a dot before the first ":" is a scheme, so "myhost:80"
 *     has the scheme "myhost"; "example.com:80" has the host and the port;
 *   - "scheme:" followed by no "/" or by more than two is opaque (is_opaque):
 *     "file:///tmp/x" has the path "//tmp/x";
 *   - "[" and "]" count only inside the authority: "ftp://host.example/f[1]"
 *     keeps the host "host.example", and a "[" there without a "]" after the
 *     byte that follows it turns the text after the "[" into the path;
 *   - path runs from its first character to the end of the text: the query
 *     ("?") and fragment ("#") stay in it and are also copied on their own;
 *   - a text holding a backslash is a local file name: only text and path
 *     (both the whole text) are set.
 *
 * Ownership: the record and every non-NULL text field are separate blocks of
 * the tracked heap, owned by the record; kuv_xapi_close_uri releases them all.
 * A caller may replace a field by another tracked-heap string (releasing the
 * old one with kuv_xapi_free); close then releases the new one.
 *
 * Records have no lock: one thread uses one record at a time.
 */
#ifndef DAVRO_KUV_URI_H
#define DAVRO_KUV_URI_H

#include "davro_kuv/common.h"

KUV_EXTERN_C_BEGIN

/* The parts of one URI text; every text field is NULL or a tracked-heap
 * string owned by the record. */
typedef struct uri_record {
    char *text;          /* copy of the whole input */
    char *scheme;        /* text before the first ":" when it names a scheme */
    char *authority;     /* user information, host and port, between the slashes and the path */
    char *user_info;     /* authority text before the first "@" */
    char *user;          /* user_info before its first ":" (all of it without one) */
    char *password;      /* user_info after its first ":" */
    char *host;          /* host name or address; an IPv6 literal without its brackets */
    char *port_text;     /* port as written */
    char *path;          /* from the path's first character to the end, "?" and "#" parts kept */
    char *query;         /* text after "?" up to "#" */
    char *fragment;      /* text after "#" */
    char *encoded_path;  /* path percent-encoded (kuv_iapi_encode_uri) */
    int32_t port;        /* kuv_xapi_string_to_int(port_text, 10); 0 without port_text */
    uint32_t is_opaque;  /* 1: no "/" or more than two after the scheme */
    uint32_t has_scheme; /* 1 when scheme is set */
    uint32_t is_ipv6;    /* 1 when host came from between "[" and "]" */
} uri_record;

KUV_STATIC_ASSERT(offsetof(uri_record, text) == 0, "text first");
KUV_STATIC_ASSERT(offsetof(uri_record, encoded_path) == 11 * sizeof(char *),
                  "twelve text fields in order");
KUV_STATIC_ASSERT(offsetof(uri_record, port) == 12 * sizeof(char *), "numbers after the texts");
KUV_STATIC_ASSERT(offsetof(uri_record, is_ipv6) == 12 * sizeof(char *) + 12, "flags in order");
KUV_STATIC_ASSERT(sizeof(uri_record) == 12 * sizeof(char *) + 16, "uri record layout");

/* ---- Record -------------------------------------------------------------- */

/* Parses text into a new record. NULL for a NULL text or when memory runs
 * out (nothing is then left allocated); any other text, the empty one
 * included, gives a record. Cost is linear in the text's length. */
KUV_API uri_record *kuv_xapi_open_uri(const char *text);
/* Releases every non-NULL text field and the record. NULL does nothing.
 * Always 0; the caller clears its own pointer. */
KUV_API int32_t kuv_xapi_close_uri(uri_record *record);

/* ---- Parser steps ---------------------------------------------------------
 * The steps kuv_xapi_open_uri runs, exported for callers that build a record
 * by hand. Each step first releases and clears the fields it fills, so a step
 * may be run again on the same record without leaking. Steps that return
 * int32_t return -1 for a NULL record (or a record without text where the
 * step reads it) and when memory runs out; the fields made before stay in the
 * record for kuv_xapi_close_uri. */

/* 1 when record->text holds no backslash. Otherwise sets path to a copy of
 * the whole text and returns 0. */
KUV_API int32_t kuv_iapi_check_backslash(uri_record *record);
/* Sets scheme and has_scheme from the text before the first ":" when that
 * text is not empty and holds none of ":/@?#.[". 1 on success. */
KUV_API int32_t kuv_iapi_parse_scheme_uri(uri_record *record);
/* Fills authority, user_info, user, password, host, port_text, port, path,
 * is_opaque and is_ipv6 from the text after the scheme. 1 on success. */
KUV_API int32_t kuv_iapi_parse_authority_uri(uri_record *record);
/* Looks for an IPv6 literal in the authority of text (the text after the
 * scheme and its ":": leading slashes, then up to the first "/", "?" or "#").
 * Clears is_ipv6. A "[" with a "]" later than the byte after it sets is_ipv6
 * and host (the text between them) and returns 0; a "[" without one sets path
 * to the text after the "[" and returns 1: the caller stops parsing the
 * authority. Without a "[" returns 0. -1 also for a NULL text. */
KUV_API int32_t kuv_iapi_check_ipv6_uri(uri_record *record, const char *text);
/* Fills query, fragment and encoded_path from path (nothing when path is
 * NULL). A "?" before any "#" starts the query, which ends at the "#"; a "#"
 * starts the fragment, which runs to the end (a "?" after it belongs to the
 * fragment). path itself is not shortened. 1 on success. */
KUV_API int32_t kuv_iapi_parse_path_uri(uri_record *record);

/* Percent-encodes source into destination: ASCII letters, digits, "-", "."
 * and "_" are copied, every other byte becomes "%" and two upper-case
 * hexadecimal digits. destination needs 3 bytes per source byte plus one,
 * must not overlap source, and is always terminated (an empty or NULL
 * source writes an empty string).
 * Returns the count of characters written without the terminator; 0 for a
 * NULL source. A NULL destination writes nothing and returns the count that
 * would be written. */
KUV_API uint64_t kuv_iapi_encode_uri(const char *source, char *destination);
/* Number of leading bytes of text equal to the low 8 bits of character
 * (a run at the start only); -1 for a NULL text. */
KUV_API int64_t kuv_iapi_count_char_uri(const char *text, int32_t character);
/* Number of "." bytes in text; -1 for a NULL text. */
KUV_API int64_t kuv_iapi_count_dot(const char *text);
/* The earliest byte of text that is one of the bytes of delimiters, or NULL
 * (also when either is NULL). */
KUV_API char *kuv_iapi_delims_uri(const char *text, const char *delimiters);

KUV_EXTERN_C_END

#endif /* DAVRO_KUV_URI_H */
