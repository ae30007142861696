# SPDX-License-Identifier: MIT
# bash completion for kl80x-cli, made by "kl80x-cli completion bash" from its option
# table; regenerate it rather than edit it.
_kl80x_cli() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD-1]}"
  local sub="" i opts valued
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      --log) ((i++)) ;;
      -*) ;;
      *) sub="${COMP_WORDS[i]}"; break ;;
    esac
  done
  case "$sub" in
    "") opts="list read show diff write erase restore program audit label help --help -h --version --verbose -v --log --quiet -q"; valued="--log" ;;
    list) opts="--help -h --json"; valued="" ;;
    read) opts="--help -h --index --instance --serial --description --output -o --format --force --json"; valued="--index|--instance|--serial|--description|--output|-o|--format" ;;
    show) opts="--help -h --format --json"; valued="--format" ;;
    diff) opts="--help -h --index --instance --serial --description --json --format"; valued="--index|--instance|--serial|--description|--format" ;;
    write) opts="--help -h --index --instance --serial --description --set --base --dry-run --force --no-verify --no-backup --allow-new-identity --restart-timeout --json"; valued="--index|--instance|--serial|--description|--set|--base|--restart-timeout" ;;
    erase) opts="--help -h --index --instance --serial --description --yes --no-verify --no-backup --restart-timeout --json"; valued="--index|--instance|--serial|--description|--restart-timeout" ;;
    restore) opts="--help -h --index --instance --serial --description --no-verify --no-backup --allow-new-identity --restart-timeout --json"; valued="--index|--instance|--serial|--description|--restart-timeout" ;;
    program) opts="--help -h --template --serial-pattern --order --count --operator --serials --db --station --all --index --instance --serial --description --allow-new-identity --restart-timeout --json --dry-run"; valued="--template|--serial-pattern|--order|--count|--operator|--serials|--db|--station|--index|--instance|--serial|--description|--restart-timeout" ;;
    audit) opts="--help -h --db --serial --since --until --station --result --order --instance --json --csv --summary"; valued="--db|--serial|--since|--until|--station|--result|--order|--instance" ;;
    label) opts="--help -h --db --serial --order --output -o --force --json"; valued="--db|--serial|--order|--output|-o" ;;
    help) opts="--help -h --json"; valued="" ;;
    *) return 0 ;;
  esac
  # After an option that takes a value, offer files; else the options, or files for an
  # argument.
  if [[ -n "$valued" && "|$valued|" == *"|$prev|"* ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  elif [[ "$cur" == -* || -z "$sub" ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -F _kl80x_cli kl80x-cli
