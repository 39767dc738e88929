/* Compiled as strict C11: the URI header and record from C. */
#include <stdio.h>
#include <string.h>

#include "c11_check.h"
#include "davro_kuv.h"

int main(void) {
    uint64_t blocks = kuv_xapi_get_allocated_memory_count();
    uri_record *record = kuv_xapi_open_uri("ftp://anna:s3cret@192.0.2.10:21/pub/file.txt");
    CHECK(record != NULL);
    if (record) {
        CHECK(strcmp(record->scheme, "ftp") == 0);
        CHECK(strcmp(record->host, "192.0.2.10") == 0);
        CHECK(record->port == 21);
        CHECK(strcmp(record->encoded_path, "%2Fpub%2Ffile.txt") == 0);
    }
    CHECK(kuv_xapi_close_uri(record) == 0);
    CHECK(kuv_xapi_close_uri(NULL) == 0);
    CHECK(kuv_xapi_get_allocated_memory_count() == blocks);

    char encoded[16];
    CHECK(kuv_iapi_encode_uri("a b", encoded) == 5);
    CHECK(strcmp(encoded, "a%20b") == 0);

    if (failures == 0) puts("c11 uri: ok");
    return failures == 0 ? 0 : 1;
}
