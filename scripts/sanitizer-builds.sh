# shellcheck shell=bash
# Sourced by the scripts that keep a clang build under the sanitizers in a
# tree of their own (scripts/tsan-check, scripts/fuzz-smoke and those reusing
# build/fuzz).

# configure_once BUILD CMAKE_ARG...
# Configures BUILD with these arguments unless its last configure had exactly
# them. CMAKE_FLAGS (as for make; CI exports -DTD_WERROR=ON) are appended, so
# the sanitizer builds get every flag the others do. The arguments of the
# last configure are kept in BUILD/configure.args: when they differ the cache
# is dropped and the tree configured anew, so a flag dropped since then does
# not linger in the cache either, and ninja rebuilds only what the new flags
# change (cmake --fresh would also delete every object). The record is
# removed first, so a failed configure is redone on the next run.
configure_once() {
  local build=$1
  shift
  local extra
  read -ra extra <<<"${CMAKE_FLAGS:-}"
  local args=("$@" "${extra[@]}")
  local record="$build/configure.args"
  if [ ! -f "$build/build.ninja" ] || [ "$(cat "$record" 2>/dev/null)" != "${args[*]}" ]; then
    rm -f "$build/CMakeCache.txt" "$record"
    cmake -B "$build" "${args[@]}" >/dev/null
    printf '%s' "${args[*]}" >"$record"
  fi
}

# clang_symbolizer: prints the llvm-symbolizer of clang's own version. The
# sanitizers name it in their options (external_symbolizer_path), so a
# missing one stops the run here instead of leaving every report without
# function names and lines.
clang_symbolizer() {
  local version major path
  version=$(clang -dumpversion)
  major=${version%%.*}
  if ! path=$(command -v "llvm-symbolizer-$major"); then
    echo "$(basename "$0"): llvm-symbolizer-$major not found (scripts/setup installs llvm-$major)" >&2
    return 1
  fi
  echo "$path"
}

# symbolizer_trouble FILE...: prints every line of the files in which the
# symbolizer or the sanitizer's use of it failed ("LLVMSymbolizer: error
# ...", "WARNING: invalid path to external symbolizer!", "Failed to use and
# restart external symbolizer"); succeeds when there is any.
symbolizer_trouble() {
  grep -h -i -E "symbolizer.*(error|fail|invalid|not found|can't)|(error|fail|invalid|can't).*symbolizer" "$@"
}

# sanitizer_canary thread|address DIR: builds in DIR a program with one fault
# for that sanitizer (a race; a read past a heap block) and runs it under the
# options in force. It must fail with a report whose summary and stack name
# the faulting function and its line; otherwise reports would go unseen or
# come without stacks, and the run stops here.
sanitizer_canary() {
  local kind=$1 dir=$2
  local src="$dir/$kind-canary.c" bin="$dir/$kind-canary" log="$dir/$kind-canary-report" var
  # canary_fault stays on line 3 of either program.
  case $kind in
    thread)
      var=TSAN_OPTIONS
      cat >"$src" <<'C'
#include <pthread.h>
int shared;
__attribute__((noinline)) void canary_fault(int v) { shared = v; }
static void *writer(void *arg) { canary_fault(1); return arg; }
int main(void) {
    pthread_t t;
    pthread_create(&t, 0, writer, 0);
    canary_fault(2);
    pthread_join(t, 0);
    return 0;
}
C
      ;;
    address)
      var=ASAN_OPTIONS
      cat >"$src" <<'C'
#include <stdlib.h>
/* Reads one element past a block of four. */
__attribute__((noinline)) int canary_fault(volatile int *p) { return p[4]; }
int main(void) {
    int *p = malloc(4 * sizeof *p);
    int r = canary_fault(p);
    free(p);
    return r;
}
C
      ;;
  esac
  clang -O1 -gline-tables-only "-fsanitize=$kind" "$src" -o "$bin"
  rm -f "$log".*
  if env "$var=${!var:-} log_path=$log" "$bin" ||
    ! grep -qs "^SUMMARY: .*Sanitizer" "$log".* || ! grep -qs "canary_fault .*$kind-canary.c:3" "$log".*; then
    cat "$log".* >&2 2>/dev/null || true
    echo "$(basename "$0"): the $kind canary did not come out as a report naming its function and line" >&2
    return 1
  fi
  rm -f "$log".*
}
