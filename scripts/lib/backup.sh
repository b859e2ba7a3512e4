# Helpers shared by scripts/backup and scripts/restore: the service's settings as it reads
# them (the environment wins over .env) and a MariaDB client option file that keeps the
# password off every command line.

# setting FOLDER NAME: the value of NAME from the environment, else from FOLDER/.env (last
# assignment wins, surrounding quotes removed).
setting() {
  local folder=$1 name=$2 value
  value=${!name:-}
  if [ -z "$value" ] && [ -f "$folder/.env" ]; then
    value=$(sed -n "s/^[[:space:]]*\(export[[:space:]]\+\)\?$name[[:space:]]*=[[:space:]]*//p" \
      "$folder/.env" | tail -n 1)
    value=${value%$'\r'}
    case "$value" in
      \"*\") value=${value:1:-1} ;;
      \'*\') value=${value:1:-1} ;;
    esac
  fi
  printf '%s' "$value"
}

# write_client_options FOLDER FILE: a [client] option file (mode 600) for the database the
# settings of FOLDER name. Sets the global `database`.
write_client_options() {
  local folder=$1 file=$2 host port address password
  address=$(setting "$folder" MYSQL_HOST)
  host=${address:-127.0.0.1}
  port=3306
  case "$address" in
    \[*\]:*) host=${address%%]*}; host=${host#[}; port=${address##*]:} ;;
    \[*\]) host=${address#[}; host=${host%]} ;;
    *:*) host=${address%:*}; port=${address##*:} ;;
  esac
  password=$(setting "$folder" MYSQL_PASS)
  password=${password//\\/\\\\}
  password=${password//\"/\\\"}
  database=$(setting "$folder" MYSQL_DB)
  (
    umask 077
    printf '[client]\nhost=%s\nport=%s\nuser=%s\npassword="%s"\ndefault-character-set=utf8mb4\n' \
      "$host" "$port" "$(setting "$folder" MYSQL_USER)" "$password" >"$file"
  )
}
