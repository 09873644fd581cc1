#!/usr/bin/env node
// Test S3 server: s3rver behind a front of our own that makes it behave like
// the real store where our client's correctness depends on it.
//
//   node tests/s3/launcher.js --port 0 --dir DIR [--access-key K --secret-key S] [--region R]
//   (or env S3_TEST_ACCESS_KEY / S3_TEST_SECRET_KEY)
//
// Prints "listening on 127.0.0.1:PORT" once both servers are up.
//
// What the front adds to s3rver 3.7.1:
// - strict AWS Signature Version 4 checks of the Authorization header with the
//   configured key pair (s3rver only looks at the access key id), anonymous
//   requests refused;
// - the x-amz-content-sha256 of a signed body (and Content-MD5) checked
//   against the body: a signed PutObject is held until it is checked (so
//   such bodies live in memory whole), a signed part streams on and is
//   removed again when it does not match;
// - AbortMultipartUpload (s3rver answers 405 and keeps the parts);
// - UploadPart and CompleteMultipartUpload of an unknown upload id refused,
//   and a Complete that lists a part never uploaded (which kills s3rver)
//   answered InvalidPart;
// - a PutObject or part whose body was cut short stores nothing (s3rver
//   would keep the truncated bytes and answer 200), and an older object
//   under the key stays as it was;
// - CompleteMultipartUpload assembling the parts quickly, with the real
//   store's ETag form (s3rver's whole-object MD5 takes longer than the upload);
// - PutObject answering only once the object is on disk;
// - a repeated CompleteMultipartUpload answered like the first;
// - no request time limits; s3rver on a thread of its own.
// S3_LAUNCHER_TRACE=1 logs each request with its time on stderr.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');

function parseArgs(argv) {
  const opts = {
    port: 0,
    dir: '',
    accessKey: process.env.S3_TEST_ACCESS_KEY || 'S3RVER',
    secretKey: process.env.S3_TEST_SECRET_KEY || 'S3RVER',
    region: 'us-east-1',
    // Tests of a store that takes an object but cannot say its size afterwards.
    failHeadPrefix: '',
  };
  for (let i = 2; i < argv.length; i += 2) {
    const v = argv[i + 1];
    switch (argv[i]) {
      case '--port': opts.port = Number(v); break;
      case '--dir': opts.dir = v; break;
      case '--access-key': opts.accessKey = v; break;
      case '--secret-key': opts.secretKey = v; break;
      case '--region': opts.region = v; break;
      case '--fail-head-prefix': opts.failHeadPrefix = v; break;
      default:
        console.error(`unknown option ${argv[i]}`);
        process.exit(2);
    }
  }
  if (!opts.dir) {
    console.error('--dir is required');
    process.exit(2);
  }
  return opts;
}

let opts = null;  // the front's settings (main thread)

// ---------------------------------------------------------------- helpers

function xmlEscape(s) {
  return String(s).replace(/[<>&"']/g, c => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;', "'": '&apos;' })[c]);
}

class S3Fault {
  constructor(status, code, message, extra = {}) {
    this.status = status;
    this.code = code;
    this.message = message;
    this.extra = extra;
  }
}

function sendError(req, res, fault) {
  const extra = Object.entries(fault.extra)
    .map(([k, v]) => `<${k}>${xmlEscape(v)}</${k}>`)
    .join('');
  const body =
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${fault.code}</Code><Message>${xmlEscape(fault.message)}</Message>` +
    `${extra}<Resource>${xmlEscape(req.url.split('?')[0])}</Resource>` +
    `<RequestId>${crypto.randomBytes(8).toString('hex').toUpperCase()}</RequestId></Error>`;
  const headers = { 'Content-Type': 'application/xml', 'x-amz-error-code': fault.code };
  if (req.method === 'HEAD') {
    // Like the real store: a HEAD answer has no body to carry the XML.
    res.writeHead(fault.status, headers);
    res.end();
    return;
  }
  headers['Content-Length'] = Buffer.byteLength(body);
  res.writeHead(fault.status, headers);
  res.end(body);
}

// Answers only after the request body is consumed, so that a client still
// sending gets a readable answer instead of a reset connection.
function failAfterBody(req, res, fault) {
  if (req.readableEnded) return sendError(req, res, fault);
  req.on('end', () => sendError(req, res, fault));
  req.on('error', () => res.destroy());
  req.resume();
}

function encodeRfc3986(s) {
  return encodeURIComponent(s).replace(/[!'()*]/g, c => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

function decodeStrict(s) {
  try {
    return decodeURIComponent(s);
  } catch (e) {
    throw new S3Fault(400, 'InvalidURI', 'Couldn\'t parse the specified URI.');
  }
}

function canonicalUri(rawPath) {
  return rawPath.split('/').map(seg => encodeRfc3986(decodeStrict(seg))).join('/');
}

function parseQuery(rawQuery) {
  const out = [];
  if (!rawQuery) return out;
  for (const piece of rawQuery.split('&')) {
    if (!piece) continue;
    const eq = piece.indexOf('=');
    const name = eq < 0 ? piece : piece.slice(0, eq);
    const value = eq < 0 ? '' : piece.slice(eq + 1);
    out.push([decodeStrict(name), decodeStrict(value)]);
  }
  return out;
}

function canonicalQuery(pairs) {
  return pairs
    .map(([k, v]) => [encodeRfc3986(k), encodeRfc3986(v)])
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0))
    .map(([k, v]) => `${k}=${v}`)
    .join('&');
}

function headerValues(req, lowerName) {
  const vals = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    if (req.rawHeaders[i].toLowerCase() === lowerName) {
      vals.push(req.rawHeaders[i + 1].trim().replace(/\s+/g, ' '));
    }
  }
  return vals.length ? vals.join(',') : null;
}

const sha256 = data => crypto.createHash('sha256').update(data).digest('hex');
const hmac = (key, data) => crypto.createHmac('sha256', key).update(data).digest();

function parseAmzDate(s) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(s || '');
  if (!m) return null;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
}

// Checks the Authorization header; returns the payload hash the request declared.
function verifySignature(req, rawPath, rawQuery) {
  const auth = req.headers['authorization'];
  if (!auth) throw new S3Fault(403, 'AccessDenied', 'Anonymous access is not allowed on this server.');
  const m = /^AWS4-HMAC-SHA256\s+(.*)$/.exec(auth);
  if (!m) {
    throw new S3Fault(400, 'InvalidRequest',
      'The authorization mechanism you have provided is not supported. Please use AWS4-HMAC-SHA256.');
  }
  const fields = {};
  for (const part of m[1].split(',')) {
    const eq = part.indexOf('=');
    if (eq > 0) fields[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  const { Credential: credential, SignedHeaders: signedHeaders, Signature: signature } = fields;
  if (!credential || !signedHeaders || !signature) {
    throw new S3Fault(400, 'AuthorizationHeaderMalformed', 'The authorization header is malformed.');
  }
  const scope = credential.split('/');
  if (scope.length !== 5 || scope[4] !== 'aws4_request') {
    throw new S3Fault(400, 'AuthorizationHeaderMalformed',
      `The authorization header is malformed; the Credential is mal-formed; expecting "<YOUR-AKID>/YYYYMMDD/REGION/SERVICE/aws4_request".`);
  }
  const [accessKey, scopeDate, region, service] = scope;
  if (accessKey !== opts.accessKey) {
    throw new S3Fault(403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.',
      { AWSAccessKeyId: accessKey });
  }
  const amzDate = req.headers['x-amz-date'];
  const when = parseAmzDate(amzDate);
  if (when === null) {
    throw new S3Fault(403, 'AccessDenied', 'AWS authentication requires a valid Date or x-amz-date header');
  }
  if (scopeDate !== amzDate.slice(0, 8)) {
    throw new S3Fault(400, 'AuthorizationHeaderMalformed',
      `The authorization header is malformed; Invalid credential date "${scopeDate}". This date is not the same as X-Amz-Date: "${amzDate.slice(0, 8)}".`);
  }
  if (region !== opts.region) {
    throw new S3Fault(400, 'AuthorizationHeaderMalformed',
      `The authorization header is malformed; the region '${region}' is wrong; expecting '${opts.region}'`,
      { Region: opts.region });
  }
  if (service !== 's3') {
    throw new S3Fault(400, 'AuthorizationHeaderMalformed',
      `The authorization header is malformed; incorrect service "${service}". This endpoint belongs to "s3".`);
  }
  if (Math.abs(Date.now() - when) > 15 * 60 * 1000) {
    throw new S3Fault(403, 'RequestTimeTooSkewed',
      'The difference between the request time and the current time is too large.');
  }
  const payloadHash = req.headers['x-amz-content-sha256'];
  if (!payloadHash) {
    throw new S3Fault(400, 'InvalidRequest', 'Missing required header for this request: x-amz-content-sha256');
  }
  if (payloadHash.startsWith('STREAMING-')) {
    throw new S3Fault(501, 'NotImplemented', 'aws-chunked uploads are not supported by this test server.');
  }
  if (payloadHash !== 'UNSIGNED-PAYLOAD' && !/^[0-9a-f]{64}$/.test(payloadHash)) {
    throw new S3Fault(400, 'InvalidArgument', 'x-amz-content-sha256 must be UNSIGNED-PAYLOAD or a SHA-256 value.');
  }
  const signed = signedHeaders.split(';');
  for (const required of ['host', 'x-amz-date', 'x-amz-content-sha256']) {
    if (!signed.includes(required)) {
      throw new S3Fault(403, 'AccessDenied', `The header ${required} must be signed.`);
    }
  }
  for (const name of Object.keys(req.headers)) {
    if (name.startsWith('x-amz-') && !signed.includes(name)) {
      throw new S3Fault(403, 'AccessDenied', 'There were headers present in the request which were not signed',
        { HeadersNotSigned: name });
    }
  }
  let canonicalHeaders = '';
  for (const name of signed) {
    const v = headerValues(req, name);
    canonicalHeaders += `${name}:${v === null ? '' : v}\n`;
  }
  const canonicalRequest = [
    req.method,
    canonicalUri(rawPath),
    canonicalQuery(parseQuery(rawQuery)),
    canonicalHeaders,
    signedHeaders,
    payloadHash,
  ].join('\n');
  const stringToSign = [
    'AWS4-HMAC-SHA256',
    amzDate,
    `${scopeDate}/${region}/${service}/aws4_request`,
    sha256(canonicalRequest),
  ].join('\n');
  let key = hmac('AWS4' + opts.secretKey, scopeDate);
  key = hmac(key, region);
  key = hmac(key, service);
  key = hmac(key, 'aws4_request');
  const expected = hmac(key, stringToSign).toString('hex');
  const given = Buffer.from(signature, 'utf8');
  if (given.length !== expected.length || !crypto.timingSafeEqual(given, Buffer.from(expected, 'utf8'))) {
    throw new S3Fault(403, 'SignatureDoesNotMatch',
      'The request signature we calculated does not match the signature you provided. Check your key and signing method.',
      { AWSAccessKeyId: accessKey, StringToSign: stringToSign, CanonicalRequest: canonicalRequest });
  }
  return payloadHash;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', c => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
    req.on('aborted', () => reject(new Error('request aborted')));
  });
}

function uploadDir(bucket, uploadId) {
  if (!/^[A-Za-z0-9_-]+$/.test(uploadId)) return null;
  return path.join(opts.dir, bucket, '._S3rver_uploads', uploadId);
}

function noSuchUpload() {
  return new S3Fault(404, 'NoSuchUpload',
    'The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.');
}

function checkCompleteBody(bucket, uploadId, xml) {
  const dir = uploadDir(bucket, uploadId);
  if (!dir || !fs.existsSync(dir)) throw noSuchUpload();
  const parts = [];
  const re = /<Part>([\s\S]*?)<\/Part>/g;
  let m;
  while ((m = re.exec(xml))) {
    const num = /<PartNumber>\s*(\d+)\s*<\/PartNumber>/.exec(m[1]);
    const etag = /<ETag>([\s\S]*?)<\/ETag>/.exec(m[1]);
    if (!num || !etag) break;
    parts.push({ number: Number(num[1]), etag: etag[1].replace(/&quot;|"/g, '').trim() });
  }
  if (!parts.length) {
    throw new S3Fault(400, 'MalformedXML',
      'The XML you provided was not well-formed or did not validate against our published schema.');
  }
  let last = 0;
  for (const p of parts) {
    if (p.number <= last) {
      throw new S3Fault(400, 'InvalidPartOrder', 'The list of parts was not in ascending order. Parts must be ordered by part number.');
    }
    last = p.number;
    let md5 = null;
    try {
      md5 = fs.readFileSync(path.join(dir, `${p.number}.md5`), 'utf8').trim();
    } catch (e) {
      md5 = null;
    }
    if (md5 === null || !fs.existsSync(path.join(dir, String(p.number))) || md5 !== p.etag) {
      throw new S3Fault(400, 'InvalidPart',
        "One or more of the specified parts could not be found. The part may not have been uploaded, or the specified entity tag may not match the part's entity tag.",
        { UploadId: uploadId, PartNumber: p.number, ETag: p.etag });
    }
  }
}

// ---------------------------------------------------------------- the store thread

function runStore({ dir }) {
  const S3rver = require('s3rver');
  const { Transform } = require('stream');
  const { spawn } = require('child_process');
  const app = new S3rver({ silent: true, directory: dir, vhostBuckets: false });
  // Streams `content` (a Buffer or a request) into a file beside `finalPath`
  // and renames it into place only once it is complete; a body that is cut
  // short or fails stores nothing. Resolves to [size, md5 hex].
  async function writeAside(finalPath, content, cutMessage) {
    const tmpPath = `${finalPath}.${crypto.randomBytes(6).toString('hex')}.uploading`;
    const result = await new Promise((resolve, reject) => {
      const md5Context = crypto.createHash('md5');
      const writeStream = fs.createWriteStream(tmpPath);
      if (Buffer.isBuffer(content)) {
        md5Context.update(content);
        writeStream.on('error', reject).on('finish', () => resolve([content.length, md5Context.digest('hex')]));
        writeStream.end(content);
        return;
      }
      let total = 0;
      let failed = false;
      const fail = err => {
        if (failed) return;
        failed = true;
        writeStream.destroy();
        reject(err);
      };
      content.on('aborted', () => fail(new Error(cutMessage)));
      content.on('close', () => { if (content.complete === false) fail(new Error(cutMessage)); });
      content.on('error', fail);
      writeStream.on('error', fail).on('finish', () => {
        if (failed) return;
        const expected = content.headers ? Number(content.headers['content-length']) : NaN;
        if (!Number.isNaN(expected) && total !== expected) return fail(new Error(cutMessage));
        resolve([total, md5Context.digest('hex')]);
      });
      content
        .pipe(new Transform({
          transform(chunk, encoding, callback) {
            md5Context.update(chunk, encoding);
            total += chunk.length;
            callback(null, chunk);
          },
        }))
        .pipe(writeStream);
    }).catch(err => {
      fs.rmSync(tmpPath, { force: true });
      throw err;
    });
    fs.renameSync(tmpPath, finalPath);
    return result;
  }

  // s3rver's own putObject answers once its hashing stage has seen the last
  // byte, before the file is written out (a GET right after can read it short),
  // and keeps whatever arrived of a cut-short body. This one answers after the
  // file is complete and stores nothing of a cut-short body.
  const store = app.store;
  store.putObject = async function putObject(object) {
    const objectPath = this.getResourcePath(object.bucket, object.key, 'object');
    fs.mkdirSync(path.dirname(objectPath), { recursive: true });
    // Written aside and renamed into place: a cut-short body leaves an older
    // object under the key as it was, like the real store.
    const [size, md5] = await writeAside(objectPath, object.content, 'request body cut short');
    await this.putMetadata(object.bucket, object.key, object.metadata, md5);
    return { size, md5 };
  };

  // The same for parts: s3rver answers before the part's file is complete.
  store.putPart = async function putPart(bucket, uploadId, partNumber, content) {
    const partPath = path.join(this.getResourcePath(bucket, undefined, 'uploads'), uploadId, partNumber.toString());
    fs.mkdirSync(path.dirname(partPath), { recursive: true });
    // Aside and renamed, so that an abandoned attempt never touches a retry's file.
    const [size, md5] = await writeAside(partPath, content, 'part cut short');
    await fs.promises.writeFile(`${partPath}.md5`, md5);
    return { size, md5 };
  };

  // s3rver assembles a completed upload by streaming every part through an
  // MD5 of the whole object, which for GiB objects takes longer than sending
  // them did. Here the parts are concatenated in the kernel and the ETag is the
  // one the real store gives: MD5 of the parts' MD5s, "-", part count. (The
  // front has already checked every listed part and its ETag.)
  store.putObjectMultipart = async function putObjectMultipart(bucket, uploadId, parts) {
    const fsp = fs.promises;
    const uploadDir = path.join(this.getResourcePath(bucket, undefined, 'uploads'), uploadId);
    const key = await fsp.readFile(path.join(uploadDir, 'key'), 'utf8');
    const metadata = JSON.parse(await fsp.readFile(path.join(uploadDir, 'metadata'), 'utf8'));
    const sorted = [...parts].sort((a, b) => a.number - b.number);
    const assembled = path.join(uploadDir, 'assembled');
    const partFiles = sorted.map(part => String(part.number));  // short names: 10,000 parts fit one command line
    // cat copies inside the kernel (copy_file_range), several times faster
    // than moving the bytes through JavaScript.
    const out = await fsp.open(assembled, 'w');
    try {
      await new Promise((resolve, reject) => {
        const child = spawn('cat', ['--', ...partFiles], { cwd: uploadDir, stdio: ['ignore', out.fd, 'pipe'] });
        let err = '';
        child.stderr.on('data', d => { err += d; });
        child.on('error', reject);
        child.on('close', code => (code === 0 ? resolve() : reject(new Error(`assembling parts failed: ${err}`))));
      });
    } finally {
      await out.close();
    }
    const size = (await fsp.stat(assembled)).size;
    const partMd5s = [];
    for (const part of sorted) {
      partMd5s.push(Buffer.from((await fsp.readFile(path.join(uploadDir, `${part.number}.md5`), 'utf8')).trim(), 'hex'));
    }
    const md5 = `${crypto.createHash('md5').update(Buffer.concat(partMd5s)).digest('hex')}-${sorted.length}`;
    const objectPath = this.getResourcePath(bucket, key, 'object');
    await fsp.mkdir(path.dirname(objectPath), { recursive: true });
    await fsp.rename(assembled, objectPath);
    await this.putMetadata(bucket, key, metadata, md5);
    await fsp.rm(uploadDir, { recursive: true, force: true });
    return { size, md5 };
  };

  const upstream = http.createServer({ requestTimeout: 0 }, app.callback());
  upstream.listen(0, '127.0.0.1', () => parentPort.postMessage({ port: upstream.address().port }));
}

// ---------------------------------------------------------------- the front

const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
let upstreamPort = 0;

// Completions in progress or recently finished, by upload id.
const completions = new Map();

// The store's whole answer to a request whose body is already read.
function upstreamBuffered(req, body) {
  return new Promise(resolve => {
    const headers = { ...req.headers };
    delete headers['authorization'];
    delete headers['expect'];  // the front has already answered 100 Continue
    delete headers['transfer-encoding'];
    headers.host = `127.0.0.1:${upstreamPort}`;
    headers['content-length'] = String(body.length);
    const up = http.request({ host: '127.0.0.1', port: upstreamPort, method: req.method, path: req.url, headers, agent },
      upRes => {
        const chunks = [];
        upRes.on('data', c => chunks.push(c));
        upRes.on('end', () => resolve({ statusCode: upRes.statusCode, headers: upRes.headers, body: Buffer.concat(chunks) }));
        upRes.on('error', err => resolve(internalError(err)));
      });
    up.on('error', err => resolve(internalError(err)));
    up.end(body);
  });
}

function internalError(err) {
  const body = Buffer.from('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>InternalError</Code>' +
    `<Message>${xmlEscape(`upstream: ${err.message}`)}</Message></Error>`);
  return { statusCode: 500, headers: { 'content-type': 'application/xml', 'content-length': body.length }, body };
}

function forward(req, res, rawPath, body) {
  const headers = { ...req.headers };
  delete headers['authorization'];
  delete headers['expect'];  // the front has already answered 100 Continue
  headers.host = `127.0.0.1:${upstreamPort}`;
  if (body) {
    delete headers['transfer-encoding'];
    headers['content-length'] = String(body.length);
  }
  const up = http.request({ host: '127.0.0.1', port: upstreamPort, method: req.method, path: req.url, headers, agent },
    upRes => {
      res.writeHead(upRes.statusCode, upRes.headers);
      upRes.pipe(res);
      upRes.on('error', () => res.destroy());
    });
  up.on('error', err => {
    if (!res.headersSent) sendError(req, res, new S3Fault(500, 'InternalError', `upstream: ${err.message}`));
    else res.destroy();
  });
  if (body) {
    up.end(body);
  } else {
    req.pipe(up);
    // A client that goes away mid-body must not leave a finished-looking request upstream.
    req.on('aborted', () => up.destroy(new Error('client went away')));
    res.on('close', () => { if (!req.readableEnded) up.destroy(new Error('client went away')); });
  }
}

// A signed part streams on to the store while its hash is computed; a part
// whose body does not match is removed again before the client hears of it,
// so it counts as never uploaded.
function forwardPartVerified(req, res, dir, partNumber, payloadHash) {
  const sha = crypto.createHash('sha256');
  const md5 = req.headers['content-md5'] ? crypto.createHash('md5') : null;
  let computed = null;
  let answer = null;
  const finish = () => {
    if (computed === null || answer === null) return;
    let fault = null;
    if (computed.sha !== payloadHash) {
      fault = new S3Fault(400, 'XAmzContentSHA256Mismatch',
        "The provided 'x-amz-content-sha256' header does not match what was computed.",
        { ClientComputedContentSHA256: payloadHash, S3ComputedContentSHA256: computed.sha });
    } else if (md5 && computed.md5 !== req.headers['content-md5']) {
      fault = new S3Fault(400, 'BadDigest', 'The Content-MD5 you specified did not match what we received.');
    }
    if (fault) {
      if (answer.statusCode === 200) {
        fs.rmSync(path.join(dir, partNumber), { force: true });
        fs.rmSync(path.join(dir, `${partNumber}.md5`), { force: true });
      }
      return sendError(req, res, fault);
    }
    res.writeHead(answer.statusCode, answer.headers);
    res.end(answer.body);
  };
  const headers = { ...req.headers };
  delete headers['authorization'];
  delete headers['expect'];  // the front has already answered 100 Continue
  headers.host = `127.0.0.1:${upstreamPort}`;
  const up = http.request({ host: '127.0.0.1', port: upstreamPort, method: req.method, path: req.url, headers, agent },
    upRes => {
      const chunks = [];
      upRes.on('data', c => chunks.push(c));
      upRes.on('end', () => {
        answer = { statusCode: upRes.statusCode, headers: upRes.headers, body: Buffer.concat(chunks) };
        finish();
      });
      upRes.on('error', () => res.destroy());
    });
  up.on('error', err => {
    if (!res.headersSent) sendError(req, res, new S3Fault(500, 'InternalError', `upstream: ${err.message}`));
    else res.destroy();
  });
  req.on('data', c => {
    sha.update(c);
    if (md5) md5.update(c);
  });
  req.on('end', () => {
    computed = { sha: sha.digest('hex'), md5: md5 ? md5.digest('base64') : null };
    finish();
  });
  req.on('aborted', () => up.destroy(new Error('client went away')));
  req.pipe(up);
}

async function handle(req, res) {
  const q = req.url.indexOf('?');
  const rawPath = q < 0 ? req.url : req.url.slice(0, q);
  const rawQuery = q < 0 ? '' : req.url.slice(q + 1);
  let payloadHash;
  let query;
  try {
    payloadHash = verifySignature(req, rawPath, rawQuery);
    query = new Map(parseQuery(rawQuery));
  } catch (fault) {
    if (fault instanceof S3Fault) return failAfterBody(req, res, fault);
    throw fault;
  }
  const segs = rawPath.split('/');
  const bucket = segs.length > 1 ? decodeURIComponent(segs[1]) : '';
  const hasKey = segs.length > 2 && segs.slice(2).join('/') !== '';

  try {
    if (opts.failHeadPrefix && req.method === 'HEAD' && hasKey &&
        decodeURIComponent(segs.slice(2).join('/')).startsWith(opts.failHeadPrefix)) {
      throw new S3Fault(500, 'InternalError', 'We encountered an internal error. Please try again.');
    }
    if (hasKey && query.has('uploadId') && req.method === 'POST' && completions.has(query.get('uploadId'))) {
      // A client that lost the answer to its Complete asks again; the real
      // store answers a repeated Complete like the first one.
      await readBody(req);
      const done = await completions.get(query.get('uploadId'));
      res.writeHead(done.statusCode, done.headers);
      res.end(done.body);
      return;
    }
    if (hasKey && query.has('uploadId')) {
      const dir = uploadDir(bucket, query.get('uploadId'));
      if (req.method === 'DELETE') {
        await readBody(req);
        if (!dir || !fs.existsSync(dir)) throw noSuchUpload();
        fs.rmSync(dir, { recursive: true, force: true });
        res.writeHead(204);
        res.end();
        return;
      }
      if (!dir || !fs.existsSync(dir)) throw noSuchUpload();
    }

    const isPart = req.method === 'PUT' && hasKey && query.has('uploadId') && query.has('partNumber');
    if (isPart && payloadHash !== 'UNSIGNED-PAYLOAD' && /^\d+$/.test(query.get('partNumber'))) {
      forwardPartVerified(req, res, uploadDir(bucket, query.get('uploadId')), query.get('partNumber'), payloadHash);
      return;
    }
    let body = null;
    if (payloadHash !== 'UNSIGNED-PAYLOAD' || (req.method === 'POST' && query.has('uploadId'))) {
      body = await readBody(req);
      if (payloadHash !== 'UNSIGNED-PAYLOAD' && sha256(body) !== payloadHash) {
        throw new S3Fault(400, 'XAmzContentSHA256Mismatch',
          "The provided 'x-amz-content-sha256' header does not match what was computed.",
          { ClientComputedContentSHA256: payloadHash, S3ComputedContentSHA256: sha256(body) });
      }
      const md5 = req.headers['content-md5'];
      if (md5 && crypto.createHash('md5').update(body).digest('base64') !== md5) {
        throw new S3Fault(400, 'BadDigest', 'The Content-MD5 you specified did not match what we received.');
      }
      if (req.method === 'POST' && hasKey && query.has('uploadId')) {
        checkCompleteBody(bucket, query.get('uploadId'), body.toString('utf8'));
        const id = query.get('uploadId');
        const done = upstreamBuffered(req, body);
        completions.set(id, done);
        const answer = await done;
        if (answer.statusCode === 200) {
          setTimeout(() => completions.delete(id), 10 * 60 * 1000).unref();
        } else {
          completions.delete(id);
        }
        res.writeHead(answer.statusCode, answer.headers);
        res.end(answer.body);
        return;
      }
    }
    forward(req, res, rawPath, body);
  } catch (fault) {
    if (fault instanceof S3Fault) return failAfterBody(req, res, fault);
    if (!res.headersSent) {
      return failAfterBody(req, res, new S3Fault(500, 'InternalError', String(fault && fault.message)));
    }
    res.destroy();
  }
}

const front = http.createServer({ requestTimeout: 0 }, (req, res) => {
  if (process.env.S3_LAUNCHER_TRACE) {
    const t0 = process.hrtime.bigint();
    res.on('finish', () => {
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      console.error(`${new Date().toISOString()} ${req.method} ${req.url} ${res.statusCode} ${ms.toFixed(1)} ms`);
    });
  }
  handle(req, res).catch(err => {
    console.error('launcher:', err);
    res.destroy();
  });
});

function runFront() {
  opts = parseArgs(process.argv);
  fs.mkdirSync(opts.dir, { recursive: true });
  // s3rver runs on a thread of its own, so that checking and forwarding
  // requests does not take turns with storing them.
  const store = new Worker(__filename, { workerData: { dir: opts.dir } });
  store.on('message', msg => {
    upstreamPort = msg.port;
    front.listen(opts.port, '127.0.0.1', () => {
      console.log(`listening on 127.0.0.1:${front.address().port}`);
    });
  });
  store.on('error', err => {
    console.error('launcher: store thread failed:', err);
    process.exit(1);
  });
  for (const sig of ['SIGTERM', 'SIGINT']) {
    process.on(sig, () => process.exit(0));
  }
}


if (isMainThread) {
  runFront();
} else {
  runStore(workerData);
}
