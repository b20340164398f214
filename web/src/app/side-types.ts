export interface HashResultInfo {
  path: string;
  algorithm: string;
  hex: string;
}
