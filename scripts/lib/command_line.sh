# Usage errors of the scripts, sourced by them: the script names itself in
# `program` and defines usage(). A usage error is said on standard error with
# the usage after it, and ends the script with exit code 2.
refuse() {
  echo "$program: $1" >&2
  usage >&2
  exit 2
}
# The value of option $1 ($2), which names $3: a usage error when it is missing.
value() {
  [ -n "$2" ] && [[ $2 != -* ]] || refuse "$1 needs $3"
}
