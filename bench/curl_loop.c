/* The transfer alone, as a limit for the download job: one libcurl easy handle fetching the
 * URLs of a list in sequence over one connection, each body into its file, with the same
 * receive buffer (256 KiB) and file buffer (256 KiB) as the program's fetcher.
 *
 *   curl_loop LIST [CAFILE]
 *
 * LIST holds one "URL OUTPUT" pair per line. Exits non-zero when any transfer fails. */

#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { receive_buffer_size = 256 * 1024, file_buffer_size = 256 * 1024 };

static size_t write_body(char* data, size_t size, size_t count, void* file) {
    return fwrite(data, size, count, (FILE*)file) * size;
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: curl_loop LIST [CAFILE]\n");
        return 2;
    }
    FILE* list = fopen(argv[1], "r");
    if (!list) {
        perror(argv[1]);
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, (long)receive_buffer_size);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    if (argc == 3)
        curl_easy_setopt(curl, CURLOPT_CAINFO, argv[2]);
    static char buffer[file_buffer_size];
    char url[4096];
    char output[4096];
    int status = 0;
    while (status == 0 && fscanf(list, "%4095s %4095s", url, output) == 2) {
        FILE* file = fopen(output, "wb");
        if (!file) {
            perror(output);
            status = 1;
            break;
        }
        setvbuf(file, buffer, _IOFBF, sizeof buffer);
        curl_easy_setopt(curl, CURLOPT_URL, url);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
        const CURLcode code = curl_easy_perform(curl);
        if (code != CURLE_OK) {
            fprintf(stderr, "%s: %s\n", url, curl_easy_strerror(code));
            status = 1;
        }
        if (fclose(file) != 0) {
            perror(output);
            status = 1;
        }
    }
    fclose(list);
    curl_easy_cleanup(curl);
    return status;
}
