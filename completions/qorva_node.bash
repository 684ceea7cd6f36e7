# bash completion for qorva_node
_qorva_node() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local commands="start status peers resolve register send help"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      start|status|peers|resolve|register|send|help) command=${words[i]}; break ;;
    esac
  done

  case $prev in
    -l|--listen|-n|--name|--node-id|-s|--suffix|-m|--message|--pow-difficulty) return ;;
  esac

  local options
  case $command in
    "") options="-h --help"; COMPREPLY=($(compgen -W "$commands $options" -- "$cur")); return ;;
    start) options="-l --listen -h --help" ;;
    status|peers) options="-h --help" ;;
    resolve) options="-n --name -h --help" ;;
    register) options="-n --name -s --suffix --pow-difficulty --no-pow --skip-dns-verify -h --help" ;;
    send) options="-n --node-id -m --message -h --help" ;;
    help) COMPREPLY=($(compgen -W "start status peers resolve register send" -- "$cur")); return ;;
  esac
  COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _qorva_node qorva_node
