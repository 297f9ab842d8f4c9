// Starts the S3-compatible test server on 127.0.0.1 and a port the kernel
// chooses, then prints "port <n>" on one line so that a test fixture learns it.
// Usage: node --openssl-legacy-provider serve.js <data directory>
// Its one account is access key "S3RVER" with secret "S3RVER". It exits when
// its standard input closes, so a fixture that dies does not leave it behind.
'use strict'
const S3rver = require('@20minutes/s3rver')

const directory = process.argv[2]
if (!directory) {
  console.error('usage: serve.js <data directory>')
  process.exit(2)
}
const server = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory, vhostBuckets: false })
server.run().then(
  (address) => {
    process.stdout.write(`port ${address.port}\n`)
  },
  (err) => {
    console.error(`s3 test server: ${err.message}`)
    process.exit(1)
  }
)
process.stdin.resume()
process.stdin.on('end', () => process.exit(0))
process.on('SIGTERM', () => process.exit(0))
