/*
 * kuv uri TEXT: the fields the library's URI parser finds in a text.
 */
#include <getopt.h> /* optind */
#include <stdio.h>
#include <string.h>

#include <davro_kuv.h>

#include "cli.h"

static const char kUsage[] =
    "Usage: kuv uri [--help] TEXT\n"
    "\n"
    "Parses TEXT with the library's URI parser (kuv_xapi_open_uri) and prints\n"
    "every field of the record, '-' for a field the parser left empty.\n"
    "The parser's own rules apply: a host is recognised only when it holds a\n"
    "dot (use 127.0.0.1, not localhost), and a word without a dot before the\n"
    "first ':' is a scheme.\n"
    "\n"
    "Example: kuv uri ftp://user:secret@192.0.2.10:21/pub/file.txt\n";

static void print_text(const char *label, const char *value) {
    fprintf(cli_out, "%-13s %s\n", label, value ? value : "-");
}

int kuv_uri_main(int argc, char **argv) {
    const int parsed = cli_help_only("uri", kUsage, argc, argv);
    if (parsed >= 0) return parsed;
    if (optind + 1 != argc)
        return cli_usage_error("uri", optind == argc ? "missing TEXT" : "more than one TEXT");

    uri_record *record = kuv_xapi_open_uri(argv[optind]);
    if (!record) return cli_fail(KUV_EXIT_FAILURE, "uri", "out of memory");
    print_text("text", record->text);
    print_text("scheme", record->scheme);
    print_text("authority", record->authority);
    print_text("user_info", record->user_info);
    print_text("user", record->user);
    print_text("password", record->password);
    print_text("host", record->host);
    print_text("port_text", record->port_text);
    fprintf(cli_out, "%-13s %d\n", "port", (int)record->port);
    print_text("path", record->path);
    print_text("query", record->query);
    print_text("fragment", record->fragment);
    print_text("encoded_path", record->encoded_path);
    fprintf(cli_out, "%-13s %u\n", "is_opaque", (unsigned)record->is_opaque);
    fprintf(cli_out, "%-13s %u\n", "has_scheme", (unsigned)record->has_scheme);
    fprintf(cli_out, "%-13s %u\n", "is_ipv6", (unsigned)record->is_ipv6);
    kuv_xapi_close_uri(record);
    return KUV_EXIT_OK;
}
