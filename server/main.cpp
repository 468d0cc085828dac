// Process entry; the service frame replaces this body.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("mv_serv 2.2.1.109\n");
        return 0;
    }
    std::printf("mv_serv: nothing to run yet\n");
    return 0;
}
