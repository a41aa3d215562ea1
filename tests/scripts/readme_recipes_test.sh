#!/usr/bin/env bash
# The README's recipes, cut out of README.md and run as printed in an empty folder: the .env
# recipe keeps a password with every character a shell or the .env reader could take apart,
# and the backup recipe works on a fresh machine (no backup folder yet, no rsync), twice over.
#
# usage: readme_recipes_test.sh README.md
set -uo pipefail
readme=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/trevolo-readme-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The indented block that starts with the line $1, up to the first line that is not indented
# by four spaces, without the indent.
block() {
  awk -v first="$1" '
    $0 == "    " first { on = 1 }
    on && !/^    / { exit }
    on { print substr($0, 5) }' "$readme"
}

# The .env recipe of the quick start (up to `make run`), with a hard password in place of the
# example.
recipe=$(block "cat > .env <<'EOF'" | sed '/^make run/,$d')
[[ -n $recipe ]] || fail "no .env recipe in the README"
password='%s %d\n\t$HOME ${X} `id` $(id) "q" # not a comment \ end'
recipe=${recipe//"your password, exactly as you type it"/$password}
mkdir -p "$work/env" && (cd "$work/env" && bash -e -c "$recipe") || fail "the .env recipe failed"
want="GARMIN_EMAIL='you@example.com'
GARMIN_PASSWORD='$password'"
[[ $(cat "$work/env/.env" 2>/dev/null) == "$want" ]] ||
  fail "the .env recipe wrote: $(cat "$work/env/.env" 2>/dev/null)"
[[ $(stat -c %a "$work/env/.env" 2>/dev/null) == 600 ]] || fail "the .env file is not mode 600"
((failed)) || echo "ok: the .env recipe writes the password as typed, readable by its owner only"

# The backup recipe, on a data folder like the service's.
backup=$(block "mkdir -p backup")
[[ $backup == *".backup"* ]] || fail "no backup recipe in the README"
mkdir -p "$work/backup/data/activities"
printf 'fit bytes' >"$work/backup/data/activities/1001.fit"
sqlite3 "$work/backup/data/garmin.db" "CREATE TABLE activities (activity_id INTEGER); INSERT INTO activities VALUES (1001);"
for run in first second; do
  (cd "$work/backup" && PATH=/usr/bin:/bin bash -e -c "$backup") 2>&1 || fail "the $run backup failed"
done
[[ $(sqlite3 "$work/backup/backup/garmin.db" 'SELECT activity_id FROM activities' 2>&1) == 1001 ]] ||
  fail "backup/garmin.db does not hold the row"
[[ $(cat "$work/backup/backup/activities/1001.fit" 2>/dev/null) == "fit bytes" ]] ||
  fail "backup/activities/1001.fit is missing: $(cd "$work/backup" && find backup)"
[[ ! -e $work/backup/backup/activities/activities ]] || fail "the second backup nested a copy"
((failed)) || echo "ok: the backup recipe runs twice on a fresh folder"
exit $failed
