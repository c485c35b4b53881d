/* Starts a program on the X display in $DISPLAY and reports, on one line:
 *   map_ms        wall time from the fork to the first MapNotify of a new top-level window
 *   cpu_ms        CPU time of the program (all threads) when that window was mapped
 *   cpu_after_ms  CPU time the program used from the map until the sample
 *   rss_kib       VmRSS of the program at the sample: SAMPLE seconds after the start, or later when the
 *                 program is still busy then (until it has settled, at most 15 s more)
 * Then the program is ended (SIGTERM, then SIGKILL). Usage: map_watch SAMPLE_SECONDS program [args...]
 * Run it on a display with no window manager, so that top-level windows are the root's children. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* CPU nanoseconds of every thread of the process (first field of each task's schedstat). */
static double cpu_ms_of(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR* dir = opendir(path);
    if (!dir) return -1;
    double total = 0;
    struct dirent* entry;
    while ((entry = readdir(dir))) {
        if (entry->d_name[0] == '.') continue;
        char file[320];
        snprintf(file, sizeof file, "/proc/%d/task/%s/schedstat", (int)pid, entry->d_name);
        FILE* f = fopen(file, "r");
        if (!f) continue;
        unsigned long long ns = 0;
        if (fscanf(f, "%llu", &ns) == 1) total += ns / 1e6;
        fclose(f);
    }
    closedir(dir);
    return total;
}

static long rss_kib_of(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld", &kib) == 1) break;
    fclose(f);
    return kib;
}

static void end_child(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, NULL, WNOHANG) == pid) return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: map_watch SAMPLE_SECONDS program [args...]\n");
        return 2;
    }
    const double sample_ms = atof(argv[1]) * 1e3;
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "map_watch: cannot open display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, True);

    const double start = now_ms();
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        close(ConnectionNumber(display));
        execvp(argv[2], argv + 2);
        _exit(127);
    }

    double map_ms = -1, cpu_ms = -1;
    const int fd = ConnectionNumber(display);
    while (map_ms < 0) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect) {
                map_ms = now_ms() - start;
                cpu_ms = cpu_ms_of(pid);
                break;
            }
        }
        if (map_ms >= 0) break;
        if (waitpid(pid, NULL, WNOHANG) == pid) {
            fprintf(stderr, "map_watch: %s ended before mapping a window\n", argv[2]);
            return 1;
        }
        if (now_ms() - start > 30000) {
            fprintf(stderr, "map_watch: no window after 30 s\n");
            end_child(pid);
            return 1;
        }
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 50);
    }

    /* Sample once SAMPLE seconds have passed since the start and the program has settled (under 2 ms of CPU
     * in the last 300 ms), so that a slow start on a busy machine still counts all of its work after the map.
     */
    double history[6] = {0};
    int polls = 0;
    double cpu_total = cpu_ms;
    for (;;) {
        usleep(50000);
        cpu_total = cpu_ms_of(pid);
        history[polls % 6] = cpu_total;
        ++polls;
        const double elapsed = now_ms() - start;
        const int settled = polls >= 6 && cpu_total - history[polls % 6] < 2.0;
        if ((elapsed >= sample_ms && settled) || elapsed >= sample_ms + 15000) break;
    }
    const long rss = rss_kib_of(pid);
    end_child(pid);
    printf("map_ms=%.2f cpu_ms=%.2f cpu_after_ms=%.2f rss_kib=%ld\n", map_ms, cpu_ms, cpu_total - cpu_ms,
           rss);
    XCloseDisplay(display);
    return 0;
}
